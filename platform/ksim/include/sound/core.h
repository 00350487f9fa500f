/* Sound cards and their devices. A card is made with snd_card_new, gets its
 * devices (PCMs, the control device made with it, low-level devices of the
 * driver), and becomes visible with snd_card_register. Disconnecting makes
 * every later call of its users fail with -ENODEV except closing; the card is
 * freed once it was released and its last user closed it. */
#ifndef _SOUND_CORE_H
#define _SOUND_CORE_H

#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/device.h>
#include <linux/rwsem.h>
#include <sound/asound.h>

#define SNDRV_CARDS 8

struct module;
struct snd_card;
struct snd_device;
struct ksim_snd_card_state;

/* Devices are registered in this order and disconnected and freed in the
 * reverse one. */
enum snd_device_type {
    SNDRV_DEV_LOWLEVEL,
    SNDRV_DEV_CONTROL,
    SNDRV_DEV_INFO,
    SNDRV_DEV_BUS,
    SNDRV_DEV_CODEC,
    SNDRV_DEV_PCM,
    SNDRV_DEV_COMPRESS,
    SNDRV_DEV_RAWMIDI,
    SNDRV_DEV_TIMER,
    SNDRV_DEV_SEQUENCER,
    SNDRV_DEV_HWDEP,
    SNDRV_DEV_JACK,
};

enum snd_device_state {
    SNDRV_DEV_BUILD,
    SNDRV_DEV_REGISTERED,
    SNDRV_DEV_DISCONNECTED,
};

struct snd_device_ops {
    int (*dev_free)(struct snd_device *dev);
    int (*dev_register)(struct snd_device *dev);
    int (*dev_disconnect)(struct snd_device *dev);
};

struct snd_device {
    struct list_head list;
    struct snd_card *card;
    enum snd_device_state state;
    enum snd_device_type type;
    void *device_data;
    struct snd_device_ops *ops;
};

struct snd_card {
    int number;
    char id[16];
    char driver[16];
    char shortname[32];
    char longname[80];
    char mixername[80];
    char components[128];
    struct module *module;
    void *private_data;
    void (*private_free)(struct snd_card *card);
    struct list_head devices;
    unsigned int last_numid;
    struct rw_semaphore controls_rwsem;
    struct list_head controls;
    int controls_count;
    int shutdown;
    struct device *dev;
    bool registered;
    struct ksim_snd_card_state *ksim;
};

int snd_card_new(struct device *parent, int idx, const char *xid, struct module *module, int extra_size,
                 struct snd_card **card_ret);
int snd_card_register(struct snd_card *card);
int snd_card_disconnect(struct snd_card *card);
int snd_card_free(struct snd_card *card);
int snd_card_free_when_closed(struct snd_card *card);

int snd_device_new(struct snd_card *card, enum snd_device_type type, void *device_data,
                   struct snd_device_ops *ops);

#endif
