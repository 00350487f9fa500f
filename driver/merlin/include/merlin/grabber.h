/* The grabber base shared by video and audio grabbers (the property record
 * of its hooks is the ioctl interface's). The base's functions belong to
 * the grabber layer; the board layer drives grabbers through these hooks. */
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

typedef int (*grabber_io_fn)(struct grabber *grabber, void *arg);
/* fn(grabber, arg) under the board's hardware-access lock (-ENODEV for an
 * unusable board). */
int grabber_perform_io(grabber_io_fn fn, struct grabber *grabber, void *arg);

#ifdef __cplusplus
}
#endif

#endif
