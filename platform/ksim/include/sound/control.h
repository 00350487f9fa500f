/* Mixer and other controls of a card. A control made with snd_ctl_new1
 * from a template holds count elements; snd_ctl_add gives them numeric ids
 * and frees the control when it cannot be added. Callbacks run in process
 * context: info and get with the card's control lock held for reading, put
 * with it held for writing. */
#ifndef _SOUND_CONTROL_H
#define _SOUND_CONTROL_H

#include <linux/kernel.h>
#include <linux/list.h>
#include <sound/asound.h>

struct snd_card;
struct snd_kcontrol;

#define snd_kcontrol_chip(kcontrol) ((kcontrol)->private_data)

typedef int(snd_kcontrol_info_t)(struct snd_kcontrol *kcontrol, struct snd_ctl_elem_info *uinfo);
typedef int(snd_kcontrol_get_t)(struct snd_kcontrol *kcontrol, struct snd_ctl_elem_value *ucontrol);
typedef int(snd_kcontrol_put_t)(struct snd_kcontrol *kcontrol, struct snd_ctl_elem_value *ucontrol);

struct snd_kcontrol_new {
    snd_ctl_elem_iface_t iface;
    unsigned int device;
    unsigned int subdevice;
    const char *name; /* plain char: the module's build warns on pointer signedness */
    unsigned int index;
    unsigned int access;
    unsigned int count;
    snd_kcontrol_info_t *info;
    snd_kcontrol_get_t *get;
    snd_kcontrol_put_t *put;
    union {
        const unsigned int *p;
    } tlv;
    unsigned long private_value;
};

struct snd_kcontrol_volatile {
    void *owner;
    unsigned int access;
};

struct snd_kcontrol {
    struct list_head list;
    struct snd_ctl_elem_id id;
    unsigned int count;
    snd_kcontrol_info_t *info;
    snd_kcontrol_get_t *get;
    snd_kcontrol_put_t *put;
    union {
        const unsigned int *p;
    } tlv;
    unsigned long private_value;
    void *private_data;
    void (*private_free)(struct snd_kcontrol *kcontrol);
    struct snd_kcontrol_volatile vd[0];
};

struct snd_kcontrol *snd_ctl_new1(const struct snd_kcontrol_new *kcontrolnew, void *private_data);
void snd_ctl_free_one(struct snd_kcontrol *kcontrol);
int snd_ctl_add(struct snd_card *card, struct snd_kcontrol *kcontrol);

int snd_ctl_boolean_mono_info(struct snd_kcontrol *kcontrol, struct snd_ctl_elem_info *uinfo);
int snd_ctl_enum_info(struct snd_ctl_elem_info *info, unsigned int channels, unsigned int items,
                      const char *const names[]);

#endif
