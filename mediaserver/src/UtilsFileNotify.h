/* Directory watches over Linux inotify, served by one thread of their own.
 * Callbacks run on that thread and may start and stop watches themselves. */
#ifndef UTILS_FILE_NOTIFY_H
#define UTILS_FILE_NOTIFY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /* Files of the directory: closed after write, moved from or to, created, deleted. */
    NOTIFY_FILE_CHANGES = 0,
    /* Sub-directories created in the directory. */
    NOTIFY_DIRECTORY_CREATION = 1,
};

/* Called with the user object, the entry name and the inotify event mask. */
typedef void (*notify_callback_t)(void *user, const char *name, uint32_t mask);

typedef struct notify_data_t notify_data_t;

/* Creates the inotify descriptor and starts the watcher thread; the
 * descriptor, or -1. Must not be called while a descriptor exists. */
int create_notify(void);
/* Adds a watch of the kind, or the callback to the record that already
 * watches this path for this kind; the record, or null. */
notify_data_t *notify_start(const char *path, void *user, notify_callback_t callback, int kind);
/* Removes the user's callback; the last one removes the watch. When another
 * thread is inside that callback, waits until it has returned. */
void notify_stop(notify_data_t *record, void *user);
/* Stops the watcher thread and waits for it; every record is freed. */
void destroy_notify(void);

#ifdef __cplusplus
}
#endif

#endif
