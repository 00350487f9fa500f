/* The grabber base shared by video and audio grabbers: identity, capability
 * word, owning board, lock, open count, operating-system link and the hooks
 * through which the node layer and the board drive every grabber alike; the
 * grabber-level ioctls (I2C, PS/2, properties) and property keys. The
 * property record of its hooks is the ioctl interface's. */
#ifndef MERLIN_GRABBER_H
#define MERLIN_GRABBER_H

#include <merlin/types.h>
#include <merlin/dma.h>
#include <kestrel_ioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

struct board;
struct os_lock;

struct grabber {
    char id[32];
    char label[32];
    char node_name[32];
    u32 caps;
    struct board *board;
    struct os_lock *lock;
    s32 open_count;
    u32 io_timeout;
    void *os;
    void (*os_release)(void *os);
    int (*open)(struct grabber *grabber);
    long (*read)(struct grabber *grabber, struct mem_ptr destination, u32 count);
    int (*ioctl)(struct grabber *grabber, unsigned int cmd, void *payload, u32 size);
    int (*get_property)(struct grabber *grabber, struct CapkitProperty *record);
    int (*set_property)(struct grabber *grabber, struct CapkitProperty *record);
    int (*select)(struct grabber *grabber);
    void (*cleanup)(struct grabber *grabber);
    void (*wakeup)(struct grabber *grabber);
    int (*preinit_hw)(struct grabber *grabber);
    int (*init_hw)(struct grabber *grabber);
    void (*deinit)(struct grabber *grabber);
    void (*free)(struct grabber *grabber);
};

/* Grabber-level property keys (get only). */
#define GRABBER_KEY_FLAG_8 13
#define GRABBER_KEY_FLAG_10 17
#define GRABBER_KEY_CAPS 27
#define GRABBER_KEY_ID 30
#define GRABBER_KEY_LABEL 42

#define GRABBER_CAP_SYNC_THRESHOLDS 0x40u /* reported when 0x1000 or 0x2000 is set */

/* 0, or -EFAULT when the lock cannot be made; the record is expected zeroed
 * but for what the allocator's caller set. */
int grabber_init(struct grabber *grabber, struct board *board, const char *name);
void grabber_common_deinit(struct grabber *grabber);
void grabber_select(struct grabber *grabber);

typedef int (*grabber_io_fn)(struct grabber *grabber, void *arg);
/* fn(grabber, arg) under the board's hardware-access lock (-ENODEV for an
 * unusable board). */
int grabber_perform_io(grabber_io_fn fn, struct grabber *grabber, void *arg);
/* The board io's and the grabber's per-open clean-up, under the board lock. */
void grabber_cleanup(struct grabber *grabber);
/* "<product> #<serial>.<id>" (or without ".<id>"), always NUL-terminated. */
void grabber_format_name(struct grabber *grabber, char *out, size_t size);

int grabber_common_ioctl(struct grabber *grabber, unsigned int cmd, void *payload, u32 size);
int grabber_common_get_property(struct grabber *grabber, struct CapkitProperty *record);
int grabber_common_set_property(struct grabber *grabber, struct CapkitProperty *record);

#ifdef __cplusplus
}
#endif

#endif
