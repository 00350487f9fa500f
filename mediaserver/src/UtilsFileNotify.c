/* Directory watcher: one inotify descriptor, one thread, a list of watch
 * records each with its callbacks. */
#define _GNU_SOURCE
#include "UtilsFileNotify.h"
#include "UtilsLog.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

/* Turns inotify events on directories into calls of registered callbacks. notify_start asks the
   kernel for a watch and hangs a callback on a record; the thread in notify_main reads events in
   batches and hands each one to dispatch, which finds the records by watch descriptor and calls
   the callbacks whose kind wants the event. Callers and that thread share the record list under
   records_lock. create_notify has to succeed before notify_start can add a watch, and the thread
   frees the remaining records when it ends, so no handle outlives it. */
#define FILE_EVENTS (IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE)
#define DIRECTORY_EVENTS IN_CREATE
#define EVENT_BUFFER 4096

/* One registration. A record's list grows at the head, so the newest callback is called first. */
typedef struct notify_callback_rec {
    void *user;
    notify_callback_t callback;
    unsigned long id; /* unique for the process: a callback removed meanwhile is never called */
    struct notify_callback_rec *next;
} notify_callback_rec;

/* One watched path and kind; it owns the path copy and the callbacks. A record in the list keeps
   at least one callback whenever the lock is free, since notify_stop frees it along with the last
   one. */
struct notify_data_t {
    char *path;
    int kind;
    int wd; /* -1 once the kernel dropped the watch */
    notify_callback_rec *callbacks;
    notify_data_t *next;
};

/* -1 means no watcher: notify_start then refuses, and create_notify may start a new one. */
static int notify_fd = -1;
/* Stays open after the thread has ended by itself, which is how join_thread knows that a thread is
   still to be joined. */
static int stop_fd = -1;
static pthread_t notify_thread;
static notify_data_t *records;
static unsigned long next_callback_id = 1;
/* Recursive: callbacks run under it and may start and stop watches. */
static pthread_mutex_t records_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

static const struct {
    uint32_t bit;
    const char *name;
} mask_names[] = {
    {IN_ACCESS, "ACCESS"},
    {IN_MODIFY, "MODIFY"},
    {IN_ATTRIB, "ATTRIB"},
    {IN_CLOSE_WRITE, "CLOSE_WRITE"},
    {IN_CLOSE_NOWRITE, "CLOSE_NOWRITE"},
    {IN_OPEN, "OPEN"},
    {IN_MOVED_FROM, "MOVED_FROM"},
    {IN_MOVED_TO, "MOVED_TO"},
    {IN_CREATE, "CREATE"},
    {IN_DELETE, "DELETE"},
    {IN_DELETE_SELF, "DELETE_SELF"},
    {IN_MOVE_SELF, "MOVE_SELF"},
    {IN_UNMOUNT, "UNMOUNT"},
    {IN_Q_OVERFLOW, "Q_OVERFLOW"},
    {IN_IGNORED, "IGNORED"},
    {IN_ISDIR, "ISDIR"},
};

/* Joins the names of the set bits in table order: IN_CREATE with IN_ISDIR gives "CREATE|ISDIR". It
   stops at the first name that would not fit, so the text is cut between names and stays
   terminated; size must be at least 1. */
static void mask_text(uint32_t mask, char *text, size_t size)
{
    size_t len = 0;
    text[0] = '\0';
    for (size_t i = 0; i < sizeof(mask_names) / sizeof(mask_names[0]); i++) {
        if (!(mask & mask_names[i].bit))
            continue;
        size_t n = strlen(mask_names[i].name) + (len ? 1 : 0);
        if (len + n >= size)
            break;
        if (len)
            text[len++] = '|';
        strcpy(text + len, mask_names[i].name);
        len += strlen(mask_names[i].name);
    }
}

/* Compares addresses and never reads through the argument, so a handle whose record is already
   freed can be tested. */
static int in_list(const notify_data_t *record)
{
    for (const notify_data_t *r = records; r; r = r->next)
        if (r == record)
            return 1;
    return 0;
}

static void free_record(notify_data_t *record)
{
    while (record->callbacks) {
        notify_callback_rec *next = record->callbacks->next;
        free(record->callbacks);
        record->callbacks = next;
    }
    free(record->path);
    free(record);
}

/* A watch descriptor serves every record of its directory (one per kind):
 * the kernel keeps one watch per inode. */
static int wd_shared(const notify_data_t *record)
{
    for (const notify_data_t *r = records; r; r = r->next)
        if (r != record && r->wd == record->wd)
            return 1;
    return 0;
}

/* A descriptor shared by both kinds reports the union of their events, so the record's kind has to
   select here. A new sub-directory arrives as IN_CREATE|IN_ISDIR and matches only
   NOTIFY_DIRECTORY_CREATION; a new file arrives as IN_CREATE alone and matches only
   NOTIFY_FILE_CHANGES. A directory moved in (IN_MOVED_TO|IN_ISDIR) matches neither. */
static int wants(const notify_data_t *record, uint32_t mask)
{
    if (record->kind == NOTIFY_DIRECTORY_CREATION)
        return (mask & IN_ISDIR) && (mask & DIRECTORY_EVENTS);
    return !(mask & IN_ISDIR) && (mask & FILE_EVENTS);
}

/* Null means that the callback was stopped, or its record got another watch, after dispatch
   collected the id. */
static const notify_callback_rec *find_callback(int wd, unsigned long id)
{
    for (const notify_data_t *r = records; r; r = r->next) {
        if (r->wd != wd)
            continue;
        for (const notify_callback_rec *c = r->callbacks; c; c = c->next)
            if (c->id == id)
                return c;
    }
    return NULL;
}

/* The lock is held through the callbacks, so a notify_stop from another thread returns only once
   they are done. A callback that takes long therefore also holds up notify_start and notify_stop
   elsewhere. */
static void dispatch(const struct inotify_event *event)
{
    const char *name = event->len ? event->name : "";
    char mask[64];
    mask_text(event->mask, mask, sizeof(mask));

    pthread_mutex_lock(&records_lock);
    /* The kernel has dropped the watch, for example because the directory was deleted. The records
       stay with their callbacks: notify_stop still accepts the handle, and a later notify_start
       for the same path gives the record a new descriptor. */
    if (event->mask & IN_IGNORED) {
        for (notify_data_t *r = records; r; r = r->next)
            if (r->wd == event->wd)
                r->wd = -1;
        pthread_mutex_unlock(&records_lock);
        return;
    }
    /* The ids of the callbacks to call, taken first: a callback may stop
     * any watch, its own included. */
    log_debug("Notify event for wd %d: name='%s' mask=%s", event->wd, name, mask);
    size_t count = 0, found = 0;
    for (notify_data_t *r = records; r; r = r->next) {
        if (r->wd != event->wd)
            continue;
        found++;
        if (!wants(r, event->mask))
            continue;
        for (notify_callback_rec *c = r->callbacks; c; c = c->next)
            count++;
    }
    if (!found)
        log_debug("notify_data for wd %d doesn't exist", event->wd);
    /* Both passes run under the same lock, so the second one writes exactly count ids. If the
       allocation fails, n stays 0 and no callback is called for this event. */
    unsigned long *ids = count ? malloc(count * sizeof(*ids)) : NULL;
    size_t n = 0;
    if (ids) {
        for (notify_data_t *r = records; r; r = r->next) {
            if (r->wd != event->wd || !wants(r, event->mask))
                continue;
            if (r->kind == NOTIFY_DIRECTORY_CREATION)
                log_debug("wd %d: create directory detected in %s: '%s' (%x)", event->wd, r->path, name,
                          event->mask);
            else
                log_debug("wd %d: file change detected in %s: '%s' (%x)", event->wd, r->path, name,
                          event->mask);
            for (notify_callback_rec *c = r->callbacks; c; c = c->next)
                ids[n++] = c->id;
        }
    }
    for (size_t i = 0; i < n; i++) {
        /* Looked up anew for each id because an earlier callback may have freed the entry.
           Callbacks registered during this loop are not in ids and start with a later event. */
        const notify_callback_rec *c = find_callback(event->wd, ids[i]);
        if (c)
            c->callback(c->user, name, event->mask);
    }
    free(ids);
    pthread_mutex_unlock(&records_lock);
}

static void *notify_main(void *arg)
{
    (void)arg;
    /* Events are used in place, so the buffer needs their alignment. A 16-byte header and a name
       of at most 256 bytes with its terminator make 272 bytes, so even the largest event fits. */
    char buffer[EVENT_BUFFER] __attribute__((aligned(__alignof__(struct inotify_event))));
    while (notify_fd != -1) {
        log_debug("waiting for events, fd %d", notify_fd);
        struct pollfd fds[2] = {{notify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        /* Tested before reading, so a stop request wins over events that are still queued. */
        if (fds[1].revents)
            break;
        ssize_t got = read(notify_fd, buffer, sizeof(buffer));
        log_debug("read returned %d, fd %d", (int)got, notify_fd);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        size_t offset = 0;
        while (offset + sizeof(struct inotify_event) <= (size_t)got) {
            const struct inotify_event *event = (const struct inotify_event *)(buffer + offset);
            /* len includes the padding after the name, so it leads straight to the next header:
               with len 16 the next event starts 32 bytes further on. */
            size_t size = sizeof(struct inotify_event) + event->len;
            if (offset + size > (size_t)got)
                break;
            dispatch(event);
            offset += size;
        }
        if (offset < (size_t)got)
            log_debug("WARNING: some data left (%d) in the buffer", (int)((size_t)got - offset));
    }
    /* Reached on a stop request and on a poll or read error alike. Closing the descriptor drops
       its watches, so none is removed singly; stop_fd is left for join_thread to close. */
    pthread_mutex_lock(&records_lock);
    while (records) {
        notify_data_t *next = records->next;
        free_record(records);
        records = next;
    }
    close(notify_fd);
    notify_fd = -1;
    pthread_mutex_unlock(&records_lock);
    log_debug("Notify thread exited");
    return NULL;
}

/* The written count makes stop_fd readable, which wakes poll; if the thread has ended already, the
   join returns at once. It must not run on the watcher thread, which cannot join itself. */
static void join_thread(void)
{
    if (stop_fd == -1)
        return;
    uint64_t one = 1;
    ssize_t n = write(stop_fd, &one, sizeof(one));
    (void)n;
    pthread_join(notify_thread, NULL);
    close(stop_fd);
    stop_fd = -1;
}

/* A start that fails leaves both descriptors at -1, so the call can be repeated. On success the
   thread closes the returned descriptor when it exits, so the caller must not close it. */
int create_notify(void)
{
    log_debug("Create file notify.");
    if (notify_fd != -1)
        return -1;
    join_thread(); /* a thread that ended by itself is still to be joined */
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) {
        log_debug("File notify: inotify_init error (%d)", errno);
        return -1;
    }
    stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) {
        close(fd);
        return -1;
    }
    /* Set before the thread exists, because notify_main tests it in its loop condition. */
    notify_fd = fd;
    /* The stop signals belong to the select loop's thread. */
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGQUIT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGPIPE);
    /* A new thread inherits its creator's signal mask, so the block has to be in place across
       pthread_create; the caller's own mask comes back right after. */
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    int started = pthread_create(&notify_thread, NULL, notify_main, NULL);
    pthread_sigmask(SIG_SETMASK, &saved, NULL);
    if (started != 0) {
        notify_fd = -1;
        close(fd);
        close(stop_fd);
        stop_fd = -1;
        return -1;
    }
    return fd;
}

/* The kernel is asked even when a record exists already: for an inode still watched it returns the
   same descriptor. Records are matched by the path's text, so "/a" and "/a/" get two records that
   share one descriptor. */
notify_data_t *notify_start(const char *path, void *user, notify_callback_t callback, int kind)
{
    log_debug("Start file notify for '%s'", path);
    if (kind != NOTIFY_FILE_CHANGES && kind != NOTIFY_DIRECTORY_CREATION) {
        log_debug("Unknown notification type: %d", kind);
        return NULL;
    }
    uint32_t events = kind == NOTIFY_FILE_CHANGES ? FILE_EVENTS : DIRECTORY_EVENTS;
    pthread_mutex_lock(&records_lock);
    /* Added to what the inode's watch has already: another kind may share it. */
    int wd = notify_fd == -1 ? -1 : inotify_add_watch(notify_fd, path, events | IN_ONLYDIR | IN_MASK_ADD);
    if (wd < 0) {
        log_debug("File notify: inotify_add_watch error (%s)",
                  notify_fd == -1 ? "no descriptor" : strerror(errno));
        pthread_mutex_unlock(&records_lock);
        return NULL;
    }
    notify_data_t *record;
    for (record = records; record; record = record->next)
        if (record->kind == kind && strcmp(record->path, path) == 0)
            break;
    notify_callback_rec *entry = calloc(1, sizeof(*entry));
    /* A record is linked only once its path is copied and a callback entry is at hand, so none
       enters the list that notify_stop could not empty. */
    if (!record && entry) {
        record = calloc(1, sizeof(*record));
        if (record && !(record->path = strdup(path))) {
            free(record);
            record = NULL;
        }
        if (record) {
            log_debug("Created watch %d for directory: '%s'", wd, path);
            record->kind = kind;
            record->next = records;
            records = record;
        }
    }
    if (!record || !entry) {
        free(entry);
        pthread_mutex_unlock(&records_lock);
        return NULL;
    }
    record->wd = wd; /* a directory made again has a new watch */
    log_debug("Add callback %p for %s", (void *)callback, path);
    entry->user = user;
    entry->callback = callback;
    entry->id = next_callback_id++;
    entry->next = record->callbacks;
    record->callbacks = entry;
    pthread_mutex_unlock(&records_lock);
    return record;
}

/* Matches by user object, not by function: a user registered twice on one record needs two calls,
   and the newest entry goes first. Once the last callback is gone the handle is invalid. */
void notify_stop(notify_data_t *record, void *user)
{
    if (!record)
        return;
    pthread_mutex_lock(&records_lock);
    if (!in_list(record)) {
        log_debug("Stop file_notify %p: invalid handle", (void *)record);
        pthread_mutex_unlock(&records_lock);
        return;
    }
    log_debug("Stop file notify %p for '%s'", (void *)record, record->path);
    notify_callback_rec **link = &record->callbacks;
    while (*link && (*link)->user != user)
        link = &(*link)->next;
    if (*link) {
        log_debug("Remove callback %p from '%s'", (void *)(*link)->callback, record->path);
        notify_callback_rec *gone = *link;
        *link = gone->next;
        free(gone);
    } else {
        log_debug("Callback not found");
    }
    if (!record->callbacks) {
        /* Removing a shared descriptor would silence the other records of the directory; at -1
           there is no kernel watch left to remove. */
        if (record->wd >= 0 && !wd_shared(record))
            inotify_rm_watch(notify_fd, record->wd);
        notify_data_t **at = &records;
        while (*at != record)
            at = &(*at)->next;
        *at = record->next;
        log_debug("Release notify data for '%s'.", record->path);
        free_record(record);
    }
    pthread_mutex_unlock(&records_lock);
}

/* Takes no lock itself: the leaving thread needs records_lock to free the list, and joining it
   with the lock held would never end. */
void destroy_notify(void)
{
    log_debug("Destroy file notify.");
    join_thread();
}
