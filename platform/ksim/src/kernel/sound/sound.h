/* Shared by ksim's ALSA files. */
#ifndef KSIM_SOUND_INTERNAL_H
#define KSIM_SOUND_INTERNAL_H

#include <linux/mutex.h>
#include <linux/completion.h>
#include <linux/poll.h>
#include <sound/core.h>
#include <sound/pcm.h>
#include <sound/pcm_params.h>
#include <sound/control.h>
#include <ksim/sound.h>
#include "../internal.h"

/* What ksim keeps of a card beside the driver-visible fields. */
struct ksim_snd_card_state {
    struct list_head node; /* the live cards */
    struct snd_card *owner;
    int refs;              /* the creator's, one per open stream, one per test call in progress */
    int released;          /* the creator gave its reference up */
    int visible;           /* registered with all its devices: user space sees it */
    int nodes;             /* its /dev/snd nodes are made */
    int open_streams;
    struct completion *freed; /* snd_card_free waits for the last close */
};

/* The test-facing handle of an open substream. */
struct ksim_snd_pcm {
    struct snd_pcm_substream *substream;
    struct snd_card *card;
    struct mutex setup_lock; /* hw_params, hw_free, prepare, close */
    int readers;             /* reads in progress (stream lock) */
    int setup_busy;          /* hw_params, hw_free or prepare in progress (stream lock) */
    int closing;
    wait_queue_head_t idle;  /* readers gone */
};

/* Cards: the live ones by number, held while a test call uses them. */
struct snd_card *ksim_snd_card_get(int number);
void ksim_snd_card_put(struct snd_card *card);
void ksim_snd_card_streams(struct snd_card *card, int delta);
/* A card that cannot be used any more (-ENODEV). */
static inline int ksim_snd_card_gone(struct snd_card *card)
{
    return READ_ONCE(card->shutdown);
}

/* The control device every card has. */
int ksim_snd_ctl_create(struct snd_card *card);

/* The device files' side of a stream (pcm.c): the kernel's records. */
int ksim_snd_pcm_refine_params(struct ksim_snd_pcm *s, struct snd_pcm_hw_params *params);
int ksim_snd_pcm_set_params(struct ksim_snd_pcm *s, struct snd_pcm_hw_params *params);
int ksim_snd_pcm_sw_params(struct ksim_snd_pcm *s, struct snd_pcm_sw_params *params);
int ksim_snd_pcm_sync_ptr(struct ksim_snd_pcm *s, struct snd_pcm_sync_ptr *sp);
unsigned int ksim_snd_pcm_poll(struct ksim_snd_pcm *s, struct file *file, poll_table *wait);

/* The card's nodes under /dev/snd (nodes.c): made when the card becomes
 * visible, removed at its disconnection. */
int ksim_snd_nodes_add(struct snd_card *card);
void ksim_snd_nodes_remove(struct snd_card *card);

/* PCM constraints (pcm_hw.c). */
int ksim_snd_hw_constraints_init(struct snd_pcm_substream *substream);
int ksim_snd_hw_constraints_complete(struct snd_pcm_substream *substream);
int ksim_snd_hw_refine(struct snd_pcm_substream *substream, struct snd_pcm_hw_params *params);
int ksim_snd_hw_choose(struct snd_pcm_substream *substream, struct snd_pcm_hw_params *params);
void ksim_snd_hw_params_from_test(struct snd_pcm_hw_params *params, const struct ksim_snd_hw_params *p);
void ksim_snd_hw_params_to_test(struct ksim_snd_hw_params *p, const struct snd_pcm_hw_params *params);
int ksim_snd_format_physical_width(snd_pcm_format_t format);

/* Interval arithmetic of the refinement. */
int ksim_snd_interval_refine(struct snd_interval *i, const struct snd_interval *v);

#endif
