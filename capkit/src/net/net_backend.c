/* The network backend: a network frame grabber behind a CapkitGrabber, over
 * one KSNClient connection. This file holds the handle, its opening and
 * teardown, the slots that are one request each, the grabber's
 * notifications, its audio and the network-only calls; streaming and grabs
 * are in net_stream.c, loss, reconnection and login in net_reconnect.c. */
#include <string.h>

#include "clib/md5.h"
#include "clib/mem.h"
#include "clib/parse.h"
#include "clib/socket.h"
#include "clib/str.h"
#include "clib/util.h"
#include "clib/vector.h"
#include "ksn_discovery.h"
#include "ksn_wire.h"
#include "kslcom.h"
#include "net_backend_priv.h"

/* User entries take indexes 0 to 7 and standard ones start at 8, both in the lists exchanged with
   the grabber and in the property's index. The functions below that read or write a mode table
   depend on this split. */
#define USER_ENTRIES 8
#define MODE_INDEX_LAST 998
#define SERIAL_WAIT_MS 5000

/* The handle whose callbacks this thread runs (a connection's reader). */
static _Thread_local const CapkitNetGrabber *delivering;

CapkitNetGrabber *net_of(CapkitGrabber *g)
{
    /* The address of the ops table identifies the backend, so a null handle or one of another
       backend gives null and the slots need no check of their own. The cast relies on common lying
       at the start of CapkitNetGrabber. */
    return g && g->ops == &capkit_net_ops ? (CapkitNetGrabber *)g : NULL;
}

void net_set_delivering(CapkitNetGrabber *n)
{
    delivering = n;
}

/* The variable is per thread, so this answers for the calling thread alone; other threads may make
   requests while a callback runs. */
bool net_is_delivering(const CapkitNetGrabber *n)
{
    return n && delivering == n;
}

bool net_begin_request(CapkitNetGrabber *n)
{
    /* A callback runs on the reader with the handle's lock held. If it waited for the request lock
       here, the thread that owns that lock could itself be waiting for the handle's lock in
       connection(), and neither would go on. Requests from inside a callback are therefore refused
       at once. */
    if (net_is_delivering(n))
        return false;
    /* The order is request lock first, handle lock second. A true result must be matched by
       net_end_request; after false there is nothing to release. */
    critsect_lock(&n->request_lock);
    return true;
}

void net_end_request(CapkitNetGrabber *n)
{
    critsect_unlock(&n->request_lock);
}

static void lock(CapkitNetGrabber *n)
{
    capkit_grabber_lock(&n->common);
}

static void unlock(CapkitNetGrabber *n)
{
    capkit_grabber_unlock(&n->common);
}

/* The connection requests go to; stable while the request lock is held. */
static KSNClient *connection(CapkitNetGrabber *n)
{
    lock(n);
    KSNClient *c = n->connection;
    unlock(n);
    return c;
}

/* ---- Allocation ------------------------------------------------------- */

static void *default_alloc(void *user, uint32_t size)
{
    (void)user;
    /* A size of 0 is raised to 1, because net_buffer_alloc takes a null result for a failed
       allocation. */
    return mem_alloc(size ? size : 1);
}

static void default_free(void *user, void *buffer)
{
    (void)user;
    mem_free(buffer);
}

/* Bytes of a frame: the crop rectangle clamped to the image (or, with a
 * scaling request, taken as the target size), else the whole image. */
static uint32_t default_size(void *user, const CapkitRect *crop, int32_t width, int32_t height, uint32_t format)
{
    (void)user;
    if (crop && crop->width > 0 && crop->height > 0) {
        kslcom_rect r = {crop->x, crop->y, crop->width, crop->height};
        /* The rectangle is clamped to the image except when the format asks for scaling and is not
           compressed. Then its width and height are the target size and may exceed the image, so
           clamping would make the buffer too small. */
        if (!((format & KSLCOM_SCALE_MASK) && !capkit_format_is_compressed(format)))
            kslcom_crop_normalize_rect(&r, width, height, format);
        return capkit_image_size(NULL, r.width, r.height, format);
    }
    return capkit_image_size(NULL, width, height, format);
}

static const CapkitAllocRecord default_record = {
    .alloc = default_alloc, .size = default_size, .free = default_free};

bool net_buffer_alloc(const CapkitAllocRecord *record, void *user, uint32_t size, NetBuffer *out)
{
    /* The result is cleared before anything can fail, so after false it holds no data and
       net_buffer_release does nothing with it. */
    memset(out, 0, sizeof(*out));
    if (!record->alloc)
        return false;
    out->data = record->alloc(user, size);
    if (!out->data)
        return false;
    out->size = size;
    /* The release functions and user pointer travel with the buffer. If net_set_alloc installs
       another record while this buffer is in use, it still goes back to the allocator it came
       from. */
    out->free = record->free;
    out->free_sized = record->free_sized;
    out->user = user;
    return true;
}

void net_buffer_release(const NetBuffer *b)
{
    if (!b->data)
        return;
    /* When a record has both functions, the one that is told the size is used and the other is not
       called; with neither, the memory stays with whoever supplied it. */
    if (b->free_sized)
        b->free_sized(b->user, b->data, b->size);
    else if (b->free)
        b->free(b->user, b->data);
}

void net_library_buffer(uint8_t *data, uint32_t size, NetBuffer *out)
{
    *out = (NetBuffer){.data = data, .size = size, .free = default_free};
}

uint32_t net_buffer_size(const CapkitAllocRecord *record, void *user, const CapkitRect *crop, int32_t width,
                         int32_t height, uint32_t format)
{
    /* The function that sees the crop rectangle comes first, then the one that knows just the
       dimensions; the built-in calculation serves records with neither. */
    if (record->size)
        return record->size(user, crop, width, height, format);
    if (record->size_by_dims)
        return record->size_by_dims(user, width, height, format);
    return default_size(user, crop, width, height, format);
}

/* ---- Notifications (reader thread) ------------------------------------ */

static bool convert_audio(const KsnAudioFormat *in, CapkitAudioFormat *out)
{
    /* A record of another kind is refused with *out untouched, so callers can keep the format they
       had. */
    if (in->kind != KSN_AUDIO_KIND_PCM)
        return false;
    *out = (CapkitAudioFormat){.kind = 0,
                               .length = in->length,
                               .channels = in->channels,
                               .sample_size = in->sample_size,
                               .rate = in->rate,
                               .byte_order = in->byte_order == 1 ? 1u : 2u};
    return true;
}

static void forget_audio(CapkitNetGrabber *n)
{
    memset(&n->audio_format, 0, sizeof(n->audio_format));
    /* A known format has kind 0, so zeros alone would look like one; -1 marks that there is none. */
    n->audio_format.kind = -1;
}

static void notify_mode(CapkitNetGrabber *n)
{
    if (n->grab.mode_changed)
        n->grab.mode_changed(n->grab_user, &n->mode);
}

static int on_notification(KSNClient *c, uint32_t type, uint32_t length, Stream *payload)
{
    CapkitNetGrabber *n = ksn_client_owner(c);
    /* create_over names the owner once the handle is filled in. A notification that comes earlier
       finds null here and is dropped, and the 1 lets reading go on. */
    if (!n)
        return 1;
    /* The mark is set before any callback can run, so one that tries a request is turned away by
       net_begin_request. It is cleared after the unlock on the single way out, which is why the
       cases break and do not return. */
    net_set_delivering(n);
    lock(n);
    int result = 1;
    /* The connection can be replaced during the handle's life. A late message from one that is no
       longer current must not overwrite the state of its successor. */
    if (c != n->connection)
        goto done;
    switch (type) {
    case KSN_NOTIFY_STREAM_STATE: {
        int state = length >= 1 ? stream_getc(payload) : -1;
        if (state < 0)
            break;
        n->stream_state = state;
        /* Without a signal the old mode no longer holds, so it is zeroed and reported that way.
           Setting the event wakes a thread waiting for a frame, which would otherwise sit out its
           time-out. */
        if (state != KSN_STREAM_STATE_SIGNAL) {
            memset(&n->mode, 0, sizeof(n->mode));
            notify_mode(n);
            event_set(&n->frame_event);
        }
        break;
    }
    case KSN_NOTIFY_VIDEO_MODE: {
        CapkitMode m;
        /* A payload that is too short leaves the stored mode as it was and makes no callback. */
        if (length >= KSN_VIDEO_MODE_SIZE && ksn_read_video_mode(payload, &m)) {
            n->mode = m;
            notify_mode(n);
        }
        break;
    }
    case KSN_NOTIFY_AUDIO_DATA:
        if ((n->flags & NET_AUDIO_KNOWN) && n->audio.data) {
            /* The record lives on this stack frame and points at the message's payload, so it is
               good only until the callback returns; audio_read is reset for the same reason.
               reader and left are what capkit_net_read_audio checks against. */
            CapkitAudioRead read = {.payload = payload, .reader = thread_self(), .left = length};
            n->audio_read = &read;
            n->audio.data(n->audio_user, &read, length);
            n->audio_read = NULL;
        }
        break;
    case KSN_NOTIFY_AUDIO_FORMAT: {
        uint32_t left = length;
        KsnAudioFormat f;
        CapkitAudioFormat converted;
        if (ksn_read_audio_format(payload, &left, &f) == 1 && convert_audio(&f, &converted)) {
            /* The format is stored before the flag says that it is known; audio data is passed on
               only while the flag is set. */
            n->audio_format = converted;
            n->flags |= NET_AUDIO_KNOWN;
        }
        if ((n->flags & NET_AUDIO_KNOWN) && n->audio.format)
            n->audio.format(n->audio_user, &n->audio_format);
        break;
    }
    case KSN_NOTIFY_AUDIO_STOPPED:
        /* The flag goes down before the callback, and a second stop without a format in between is
           not reported again. */
        if (n->flags & NET_AUDIO_KNOWN) {
            n->flags &= ~NET_AUDIO_KNOWN;
            if (n->audio.stopped)
                n->audio.stopped(n->audio_user);
        }
        forget_audio(n);
        break;
    default:
        break;
    }
done:
    unlock(n);
    net_set_delivering(NULL);
    return result;
}

const KsnHandlers net_handlers = {
    .notification = on_notification,
    .frame = net_on_frame,
    .lost = net_on_lost,
};

/* ---- Slots ------------------------------------------------------------- */

static void net_set_alloc(CapkitGrabber *g, const CapkitAllocRecord *record, void *user)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n)
        return;
    lock(n);
    /* The record is copied, so the caller's need not outlive the call. Without one the built-in
       functions return, with the handle as user value in place of the caller's. Both members
       change under one lock hold, so functions and user value are not mixed. */
    n->alloc = record ? *record : default_record;
    n->alloc_user = record ? user : n;
    unlock(n);
}

static bool net_is_alive(CapkitGrabber *g)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n)
        return false;
    lock(n);
    bool reconnects = (n->flags & NET_RECONNECT) != 0;
    unlock(n);
    /* With reconnection on, a lost connection is a passing state, so the answer is true without
       asking the grabber. Otherwise a keep-alive request has to succeed. */
    if (reconnects)
        return true;
    if (!net_begin_request(n))
        return false;
    bool alive = ksn_client_keep_alive(connection(n)) == 1;
    net_end_request(n);
    return alive;
}

static bool net_same_device(CapkitGrabber *a, CapkitGrabber *b)
{
    CapkitNetGrabber *na = net_of(a), *nb = net_of(b);
    /* The stored socket addresses are compared as bytes, so the port counts too: two ports of one
       host are two devices. */
    return na && nb && na->address_length == nb->address_length &&
           memcmp(na->address, nb->address, na->address_length) == 0;
}

static const char *net_product_name(CapkitGrabber *g)
{
    CapkitNetGrabber *n = net_of(g);
    return n ? n->device_name : NULL;
}

static const char *net_bus_name(CapkitGrabber *g)
{
    /* The text belongs to the handle and is freed in net_teardown, so a caller that needs it
       longer must copy it. */
    CapkitNetGrabber *n = net_of(g);
    return n ? n->address_text : NULL;
}

static uint16_t net_product_type(CapkitGrabber *g)
{
    CapkitNetGrabber *n = net_of(g);
    return n ? (uint16_t)n->product_id : 0;
}

static void net_current_mode(CapkitGrabber *g, CapkitMode *mode)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n)
        return;
    lock(n);
    *mode = n->mode;
    unlock(n);
}

static bool net_detect_mode(CapkitGrabber *g, CapkitMode *mode)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n || !net_begin_request(n))
        return false;
    CapkitMode m;
    uint8_t state = 0;
    /* The answer goes into a local, so *mode changes only on success or in the reconnecting case
       below. The stream state that comes along is not stored. */
    bool ok = ksn_client_detect_video_mode(connection(n), &m, &state) == 1;
    lock(n);
    if (ok) {
        *mode = m;
    } else if (n->flags & NET_RECONNECT) {
        memset(mode, 0, sizeof(*mode)); /* a grabber away for now has no mode */
        ok = true;
    }
    unlock(n);
    net_end_request(n);
    return ok;
}

static bool net_get_params(CapkitGrabber *g, CapkitGrabParams *params, CapkitGrabParamsEx *extended)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n || !net_begin_request(n))
        return false;
    bool ok = ksn_client_get_params(connection(n), params, extended) == 1;
    net_end_request(n);
    return ok;
}

static bool net_set_params(CapkitGrabber *g, const CapkitGrabParams *params)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n || !net_begin_request(n))
        return false;
    bool ok = ksn_client_set_params(connection(n), params) == 1;
    net_end_request(n);
    return ok;
}

static bool net_get_property(CapkitGrabber *g, CapkitProperty *property, uint32_t id)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n || !net_begin_request(n))
        return false;
    /* The request works on a copy that carries the id argument, and just the value is copied back
       on success. The caller's id is not changed, and a failed request leaves the property as it
       was. */
    CapkitProperty p = *property;
    p.id = id;
    bool ok = ksn_client_get_property(connection(n), &p) == 1;
    if (ok)
        property->value = p.value;
    net_end_request(n);
    return ok;
}

static bool net_set_property(CapkitGrabber *g, const CapkitProperty *property, uint32_t id)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n || !net_begin_request(n))
        return false;
    CapkitProperty p = *property;
    p.id = id;
    bool ok = ksn_client_set_property(connection(n), &p) == 1;
    net_end_request(n);
    return ok;
}

/* One allocation: the header, the user entries, then the standard ones. */
static CapkitModeTable *build_table(const CapkitModeEntry *user, int user_count, const CapkitModeEntry *standard,
                                    int standard_count)
{
    size_t entries = (size_t)user_count + (size_t)standard_count;
    CapkitModeTable *t = mem_alloc_zeroed(sizeof(*t) + entries * sizeof(CapkitModeEntry));
    if (!t)
        return NULL;
    /* The entries lie directly behind the header, so freeing the table frees them too. With 2 user
       and 5 standard entries, user points at entry 0 of this area and standard at entry 2. An
       empty group keeps its null pointer from the zeroed allocation. */
    CapkitModeEntry *area = (CapkitModeEntry *)(t + 1);
    if (user_count) {
        memcpy(area, user, (size_t)user_count * sizeof(*area));
        t->user = area;
    }
    if (standard_count) {
        memcpy(area + user_count, standard, (size_t)standard_count * sizeof(*area));
        t->standard = area + user_count;
    }
    t->user_count = user_count;
    t->standard_count = standard_count;
    return t;
}

static bool read_entry(KSNClient *c, uint32_t index, CapkitModeEntry *entry)
{
    CapkitProperty p = {.id = CAPKIT_PROPERTY_MODE_TABLE_ENTRY};
    p.value.mode_slot.index = index;
    if (ksn_client_get_property(c, &p) != 1)
        return false;
    *entry = p.value.mode_slot.entry;
    return true;
}

/* Entry by entry through property 14: 8 user entries, then standard ones
 * until the first index not answered; in-use entries kept. */
static CapkitModeTable *table_by_property(KSNClient *c)
{
    CapkitModeEntry user[USER_ENTRIES];
    int user_count = 0;
    for (uint32_t i = 0; i < USER_ENTRIES; i++) {
        CapkitModeEntry e;
        /* All eight user indexes have to be answered; a failure here means that there is no table
           at all, whereas a failure among the standard ones below only marks their end. */
        if (!read_entry(c, i, &e))
            return NULL;
        if (e.flags & CAPKIT_MODE_ENTRY_IN_USE)
            user[user_count++] = e;
    }
    Vector standard;
    vector_init(&standard, 0, NULL, vector_free_element);
    for (uint32_t i = USER_ENTRIES; i <= MODE_INDEX_LAST; i++) {
        CapkitModeEntry e;
        if (!read_entry(c, i, &e))
            break;
        CapkitModeEntry *copy;
        /* The allocation is made only for an entry in use. If it fails, that entry is left out and
           the walk goes on with the next index. */
        if ((e.flags & CAPKIT_MODE_ENTRY_IN_USE) && (copy = mem_alloc(sizeof(*copy)))) {
            *copy = e;
            if (!vector_add(&standard, copy))
                mem_free(copy);
        }
    }
    int count = vector_size(&standard);
    CapkitModeEntry *flat = count ? mem_alloc_array((size_t)count, sizeof(*flat)) : NULL;
    CapkitModeTable *t = NULL;
    /* No standard entries is a valid table, so a null flat is an error only when count is above 0.
       The list is flattened because build_table copies from one array. */
    if (!count || flat) {
        for (int i = 0; i < count; i++)
            flat[i] = *(CapkitModeEntry *)vector_get(&standard, i);
        t = build_table(user, user_count, flat, count);
    }
    mem_free(flat);
    vector_destroy(&standard);
    return t;
}

static CapkitModeTable *net_get_mode_table(CapkitGrabber *g)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n || !net_begin_request(n))
        return NULL;
    KSNClient *c = connection(n);
    Vector entries;
    vector_init(&entries, 0, NULL, vector_free_element);
    CapkitModeTable *t = NULL;
    /* The whole table is asked for in one request first. When that fails, the same connection is
       asked entry by entry, which costs one request per index. */
    if (ksn_client_get_mode_entries(c, &entries) == 1) {
        int count = vector_size(&entries);
        CapkitModeEntry user[USER_ENTRIES];
        int user_count = 0;
        for (int i = 0; i < count && i < USER_ENTRIES; i++) {
            const CapkitModeEntry *e = vector_get(&entries, i);
            /* The user entries end at the first one not in use; the standard part still begins at
               index 8 whatever their number. */
            if (!(e->flags & CAPKIT_MODE_ENTRY_IN_USE))
                break;
            user[user_count++] = *e;
        }
        /* A list of 20 entries has 12 standard ones; a list of 8 or fewer has none, and the test
           keeps the difference from going negative. */
        int standard_count = count > USER_ENTRIES ? count - USER_ENTRIES : 0;
        CapkitModeEntry *standard = standard_count ? mem_alloc_array((size_t)standard_count, sizeof(*standard)) : NULL;
        if (!standard_count || standard) {
            for (int i = 0; i < standard_count; i++)
                standard[i] = *(CapkitModeEntry *)vector_get(&entries, USER_ENTRIES + i);
            t = build_table(user, user_count, standard, standard_count);
        }
        mem_free(standard);
    } else {
        t = table_by_property(c);
    }
    vector_destroy(&entries);
    net_end_request(n);
    return t;
}

static bool write_entry(KSNClient *c, uint32_t index, const CapkitModeEntry *entry)
{
    CapkitProperty p = {.id = CAPKIT_PROPERTY_MODE_TABLE_ENTRY};
    p.value.mode_slot.index = index;
    /* A null entry leaves the slot zeroed, as p was initialised, so an unused index is cleared on
       the grabber instead of keeping its former entry. */
    if (entry)
        p.value.mode_slot.entry = *entry;
    return ksn_client_set_property(c, &p) == 1;
}

static bool table_to_property(KSNClient *c, const CapkitModeTable *t)
{
    bool all = true;
    /* All eight user indexes are written, with empty entries past user_count, so that nothing of
       the former table remains there. The &= keeps going after a failed write and still reports it
       in the result. */
    for (int i = 0; i < USER_ENTRIES; i++)
        all &= write_entry(c, (uint32_t)i, i < t->user_count && t->user ? &t->user[i] : NULL);
    for (int i = 0; i < t->standard_count && t->standard; i++)
        all &= write_entry(c, (uint32_t)(USER_ENTRIES + i), &t->standard[i]);
    return all;
}

static bool net_set_mode_table(CapkitGrabber *g, const CapkitModeTable *t)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n)
        return false;
    /* The count comes from the caller and is limited to 0 to 8 before it is used to index user. */
    int32_t user_count = t->user_count < 0 ? 0 : t->user_count > USER_ENTRIES ? USER_ENTRIES : t->user_count;
    /* 2147483640 + 8 would be one more than an int32_t can hold, so counts from there on are
       treated like negative ones and an empty list is sent. */
    bool empty = t->standard_count < 0 || t->standard_count >= 2147483640;
    size_t count = empty ? 0 : USER_ENTRIES + (size_t)t->standard_count;
    const CapkitModeEntry **list = count ? mem_alloc_array(count, sizeof(*list)) : NULL;
    if (count && !list)
        return false;
    for (size_t i = 0; i < count; i++) {
        /* The first eight places are filled even when there are fewer user entries, null standing
           for an absent one. Standard entry 0 thus lands at index 8, where net_get_mode_table
           looks for it. */
        if (i < USER_ENTRIES)
            list[i] = (int32_t)i < user_count && t->user ? &t->user[i] : NULL;
        else
            list[i] = t->standard ? &t->standard[i - USER_ENTRIES] : NULL;
    }
    bool ok = false;
    if (net_begin_request(n)) {
        KSNClient *c = connection(n);
        /* The second way runs only when the grabber does not accept the whole list in one request.
           Both happen inside one hold of the request lock, so no other request comes between the
           entries. */
        ok = ksn_client_set_mode_entries(c, list, count) == 1 || table_to_property(c, t);
        net_end_request(n);
    }
    mem_free(list);
    return ok;
}

static bool net_send_ps2(CapkitGrabber *g, const CapkitPs2 *record)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n || !net_begin_request(n))
        return false;
    bool ok = ksn_client_send_ps2(connection(n), record) != 0;
    net_end_request(n);
    return ok;
}

static bool net_set_max_fps(CapkitGrabber *g, double fps)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n || !net_begin_request(n))
        return false;
    bool ok = ksn_client_set_max_rate(connection(n), fps, NULL) == 1;
    net_end_request(n);
    return ok;
}

static bool net_set_grab_callbacks(CapkitGrabber *g, const CapkitGrabCallbacks *callbacks, void *user)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n)
        return false;
    lock(n);
    /* Functions and user value are replaced together under the lock that the reader holds while it
       calls them. Once this returns on another thread, no notification is still running with the
       old pair. */
    if (callbacks) {
        n->grab = *callbacks;
        n->grab_user = user;
    } else {
        memset(&n->grab, 0, sizeof(n->grab));
        n->grab_user = NULL;
    }
    unlock(n);
    return true;
}

static CapkitGrabber *net_reopen(CapkitGrabber *g);

/* Under the lock alone: a request in progress on another thread fails at
 * once instead of holding the close for its time-out. */
static void net_close(CapkitGrabber *g)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n)
        return;
    lock(n);
    /* The flag is cleared and the reconnector told to stop before the shutdown, all under one lock
       hold, so the end of the connection is not seen with reconnection still wanted. Nothing is
       freed here: the handle stays valid until net_destroy. */
    n->flags &= ~NET_RECONNECT;
    if (n->reconnector) {
        n->reconnector->stop = 1;
        event_set(&n->reconnector->event);
    }
    ksn_client_shutdown(n->connection);
    unlock(n);
}

static void net_destroy(CapkitGrabber *g)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n)
        return;
    /* Streaming is ended while the connection and the locks still exist; net_teardown then frees
       the handle, so n must not be used after it. */
    net_stop(g);
    net_teardown(n);
}

const CapkitBackendOps capkit_net_ops = {
    .set_alloc_callbacks = net_set_alloc,
    .reopen = net_reopen,
    .is_alive = net_is_alive,
    .same_device = net_same_device,
    .product_name = net_product_name,
    .bus_name = net_bus_name,
    .product_type = net_product_type,
    .current_mode = net_current_mode,
    .detect_mode = net_detect_mode,
    .get_params = net_get_params,
    .set_params = net_set_params,
    .get_property = net_get_property,
    .set_property = net_set_property,
    .get_mode_table = net_get_mode_table,
    .set_mode_table = net_set_mode_table,
    .send_ps2 = net_send_ps2,
    .set_max_fps = net_set_max_fps,
    .flush_frames = net_flush_frames,
    .start = net_start,
    .set_grab_callbacks = net_set_grab_callbacks,
    .stop = net_stop,
    .grab_frame = net_grab_frame,
    .release_frame = net_release_frame,
    .close = net_close,
    .destroy = net_destroy,
};

/* ---- Handle life -------------------------------------------------------- */

void net_teardown(CapkitNetGrabber *n)
{
    /* The reconnector is detached under the lock but finished without it, so a reconnector that
       needs the lock to wind up is not blocked by the thread waiting for it. */
    lock(n);
    NetReconnector *r = net_reconnector_take(n);
    unlock(n);
    net_reconnector_finish(r);
    /* Closing waits for the reader, whose lost handler takes the lock. */
    ksn_client_close(n->connection);
    n->connection = NULL;
    /* The frames still queued go back only now, with the reader gone and no new ones arriving. The
       locks are destroyed last, since the steps above use them. */
    lock(n);
    net_release_queued(n);
    unlock(n);
    mem_free(n->device_name);
    mem_free(n->address_text);
    kslcom_scaler_destroy(n->scaler);
    ksl_decoder_destroy(n->decoder);
    mem_free(n->work_buffer);
    volatile uint8_t *wipe = n->password_digest;
    for (size_t i = 0; i < sizeof(n->password_digest); i++)
        wipe[i] = 0;
    event_destroy(&n->frame_event);
    critsect_destroy(&n->request_lock);
    capkit_grabber_deinit(&n->common);
    mem_free(n);
}

static char *device_name_of(KSNClient *c, uint32_t product_id)
{
    CapkitProperty p = {.id = CAPKIT_PROPERTY_PRODUCT_NAME};
    if (ksn_client_get_property(c, &p) == 1) {
        /* The last place of the text is set to NUL before it is used as a string, so an answer
           that fills the whole field still ends. An empty name counts as none and the name comes
           from the product id. */
        p.value.text[CAPKIT_PROPERTY_TEXT_MAX] = '\0';
        if (p.value.text[0])
            return str_dup(p.value.text);
    }
    /* Product id 0 is a grabber that does not say which model it is. */
    return str_dup(product_id == 0 ? NET_DEFAULT_NAME : capkit_product_id_name(product_id, NET_DEFAULT_NAME));
}

static bool protected_grabber(CapkitNetGrabber *n);

/* A handle over a connection that has answered its hello, or null with the
 * connection closed. */
static CapkitNetGrabber *create_over(KSNClient *c)
{
    uint8_t address[NET_ADDRESS_MAX];
    char *name = NULL;
    /* This function takes over c: every failure ends with the connection closed, so
       capkit_net_open_address does not close it again. */
    size_t address_length = ksn_client_peer_address(c, address, sizeof(address));
    if (address_length == 0)
        goto err_handle;
    ksn_client_set_reply_timeout(c, KSN_REPLY_TIMEOUT_MS);
    char serial[KSN_SERIAL_SIZE + 1];
    uint32_t product_id = 0;
    /* The serial and product id are required, and a grabber that gives neither or just one is not
       opened. They are asked for before the handle exists, so a failure has only the name and the
       connection to clean up. */
    if (ksn_client_get_serial(c, serial) != 1 || ksn_client_get_product_id(c, &product_id) != 1)
        goto err_handle;
    name = device_name_of(c, product_id);
    if (!name)
        goto err_handle;

    uint32_t hello = ksn_client_hello_flags(c);
    CapkitNetGrabber *n = mem_alloc_zeroed(sizeof(*n));
    if (!n)
        goto err_handle;
    if (!capkit_grabber_init(&n->common, &capkit_net_ops,
                             (hello & KSN_HELLO_KIND3) ? CAPKIT_KIND_NETWORK2 : CAPKIT_KIND_NETWORK))
        goto err_common;
    if (!critsect_init(&n->request_lock))
        goto err_request_lock;
    if (!event_init(&n->frame_event))
        goto err_event;
    n->decoder = ksl_decoder_create();
    n->scaler = kslcom_scaler_create();
    StrBuf text;
    strbuf_init_empty(&text);
    const char *formatted = inet_format_addr(&text, (struct sockaddr *)address, address_length);
    n->address_text = str_dup(formatted ? formatted : "Network");
    strbuf_destroy(&text);
    /* The three members are created without checks of their own and tested together; the cleanup
       below passes all of them on, whichever of them failed. */
    if (!n->decoder || !n->scaler || !n->address_text)
        goto err_members;
    n->alloc = default_record;
    n->alloc_user = n;
    queue_init(&n->frames);
    n->device_name = name;
    /* The name now belongs to the handle. Clearing the local keeps the cleanup at the end from
       freeing it a second time. */
    name = NULL;
    memcpy(n->address, address, address_length);
    n->address_length = address_length;
    n->frame_timeout = CAPKIT_NET_FRAME_TIMEOUT_MS;
    n->stream_state = 1;
    n->hello_flags = hello;
    n->single_grabs = (hello & KSN_HELLO_SINGLE_GRABS) != 0;
    if (hello & KSN_HELLO_AUDIO)
        n->flags |= NET_AUDIO_CAPABLE;
    forget_audio(n);
    n->connection = c;
    n->product_id = product_id;
    memcpy(n->common.serial, serial, CAPKIT_SERIAL_SIZE - 1);
    n->common.serial[CAPKIT_SERIAL_SIZE - 1] = '\0';
    /* From here on the reader's handlers can find the handle, so the members they use, the
       connection among them, are set before this line. The mode below is therefore stored under
       the lock, unlike the members above. */
    ksn_client_set_owner(c, n);

    CapkitMode mode;
    uint8_t state = 1;
    /* A failed request is no reason to give up: the mode stays zeroed and the stream state keeps
       the 1 set above. */
    if (ksn_client_get_video_mode(c, &mode, &state) == 1) {
        lock(n);
        n->mode = mode;
        n->stream_state = state;
        unlock(n);
    }
    n->common.id_hash = capkit_string_hash(n->common.serial);
    /* A handle is kept for any of three reasons: it reports capabilities and a unique id, it
       requires a login, which may be why it reports none, or its product id is in 1 to 43. The
       tests are in this order, so the authorisation request is made only when the first one fails. */
    bool keep = (capkit_get_capabilities(&n->common) != 0 && capkit_get_unique_id(&n->common)) ||
                protected_grabber(n) || (product_id >= 1 && product_id <= 43);
    if (keep)
        return n;
    /* Torn down with its connection: the reader may be inside a handler. */
    net_teardown(n);
    return NULL;

/* The labels undo the steps in reverse order, and each goto enters at the last step that
   succeeded. A new step needs its own label in the matching place. */
err_members:
    mem_free(n->address_text);
    kslcom_scaler_destroy(n->scaler);
    ksl_decoder_destroy(n->decoder);
    event_destroy(&n->frame_event);
err_event:
    critsect_destroy(&n->request_lock);
err_request_lock:
    capkit_grabber_deinit(&n->common);
err_common:
    mem_free(n);
err_handle:
    mem_free(name);
    ksn_client_close(c);
    return NULL;
}

static CapkitGrabber *open_first_found(void)
{
    KsnDiscoveryReply reply;
    if (!ksn_discovery_find_first(0, 0, NULL, &reply, SERIAL_WAIT_MS))
        return NULL;
    return capkit_net_open_ipv4(reply.address, reply.port);
}

CapkitGrabber *capkit_net_open_address(const struct sockaddr *address, size_t length)
{
    /* Without an address the first grabber to answer the discovery is opened, with a wait of at
       most 5000 ms. */
    if (!address || length == 0)
        return open_first_found();
    KSNClient *c = ksn_client_connect(address, length, false, &net_handlers, NULL, CAPKIT_NET_CONNECT_TIMEOUT_MS);
    if (!c)
        return NULL;
    CapkitNetGrabber *n = create_over(c);
    return n ? &n->common : NULL;
}

CapkitGrabber *capkit_net_open_ipv4(uint32_t address, uint16_t port)
{
    if (address == 0)
        return open_first_found();
    struct sockaddr_in in;
    sockaddr_set_ipv4((struct sockaddr *)&in, address, port ? port : KSN_PORT);
    return capkit_net_open_address((struct sockaddr *)&in, sizeof(in));
}

CapkitGrabber *capkit_net_open_text(const char *text)
{
    if (!text || !*text)
        return NULL;
    char host[256];
    /* The text is split at its first colon: "grabber:8000" gives a host of 7 characters and port
       8000, and without a colon the default port is used. A host of more than 255 characters would
       not fit with its terminator and is refused. */
    const char *colon = strchr(text, ':');
    size_t host_length = colon ? (size_t)(colon - text) : strlen(text);
    if (host_length == 0 || host_length >= sizeof(host))
        return NULL;
    memcpy(host, text, host_length);
    host[host_length] = '\0';
    uint16_t port = KSN_PORT;
    /* A colon commits the caller to a port: "grabber:" and "grabber:0" are refused instead of
       falling back to the default. */
    if (colon && (!parse_u16(colon + 1, &port, 0) || port == 0))
        return NULL;
    uint32_t address;
    if (!inet_resolve(host, &address))
        return NULL;
    return capkit_net_open_ipv4(address, port);
}

CapkitGrabber *capkit_net_open_serial(const char *serial)
{
    KsnDiscoveryReply reply;
    if (!ksn_discovery_find_first(0, 0, serial, &reply, SERIAL_WAIT_MS))
        return NULL;
    CapkitGrabber *g = capkit_net_open_ipv4(reply.address, reply.port);
    /* An answer's name is anyone's word: the grabber's own serial decides. */
    if (g && serial && strncmp(g->serial, serial, CAPKIT_SERIAL_SIZE - 1) != 0) {
        trace_error("capkit: the grabber at %s has serial %s, not %s\n", net_bus_name(g), g->serial, serial);
        capkit_close(g);
        return NULL;
    }
    return g;
}

CapkitGrabber *capkit_net_open_login(uint32_t address, uint16_t port, CapkitCredentialsFunc credentials,
                                     void *user, int *result)
{
    CapkitGrabber *g = capkit_net_open_ipv4(address, port);
    int r = g ? capkit_net_auth(g, credentials, user) : CAPKIT_AUTH_FAILED;
    if (result)
        *result = r;
    /* Only a granted login or one that was not needed keeps the handle; otherwise it is closed and
       null returned. *result is set in both cases, and a grabber that could not be opened also
       reports CAPKIT_AUTH_FAILED. */
    if (g && r != CAPKIT_AUTH_NOT_NEEDED && r != CAPKIT_AUTH_GRANTED) {
        capkit_close(g);
        g = NULL;
    }
    return g;
}

typedef struct Enumeration {
    int (*callback)(void *user, CapkitGrabber *grabber);
    void *user;
    int opened;
} Enumeration;

static int enumerate_one(void *user, const KsnDiscoveryReply *reply)
{
    Enumeration *e = user;
    uint32_t type = reply->product_type;
    if (type != 3 && type != 9 && type != 18)
        return 1;
    /* Each match is really opened, so the time of the connection and its first requests is spent
       here. A grabber that cannot be opened is passed over without being counted. */
    CapkitGrabber *g = capkit_net_open_ipv4(reply->address, reply->port);
    if (!g)
        return 1;
    e->opened++;
    /* The open handle passes to the callback, which has to close it; nothing here keeps it. It is
       counted before the call, so the total includes one whose callback ends the enumeration. */
    return e->callback(e->user, g);
}

int capkit_net_enumerate(int (*callback)(void *user, CapkitGrabber *grabber), void *user, int timeout_ms)
{
    if (!callback)
        return 0;
    Enumeration e = {callback, user, 0};
    ksn_discovery_enumerate(0, 0, enumerate_one, &e, timeout_ms);
    return e.opened;
}

static CapkitGrabber *net_reopen(CapkitGrabber *g)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n)
        return NULL;
    /* The same address is opened as a new handle, and the old one stays as it is: its callbacks
       and allocator are not carried over, and closing it is left to the caller. */
    CapkitGrabber *fresh = capkit_net_open_address((const struct sockaddr *)n->address, n->address_length);
    CapkitNetGrabber *f = net_of(fresh);
    if (!f)
        return fresh;
    lock(n);
    uint32_t flags = n->flags;
    /* Name and digest are copied under the lock, because the login below waits for the grabber and
       must not do so with the lock held. */
    char user[CAPKIT_NET_USER_NAME_SIZE];
    uint8_t digest[16];
    memcpy(user, n->user_name, sizeof(user));
    memcpy(digest, n->password_digest, sizeof(digest));
    unlock(n);
    /* The login is repeated from the stored digest, so no password is asked for. If it is refused,
       the new handle is still returned, but without the logged-in flag and without the
       credentials. */
    if ((flags & NET_LOGGED_IN) &&
        net_login_with_digest(f->connection, user, digest) == KSN_AUTHORISE_GRANTED) {
        lock(f);
        f->flags |= NET_LOGGED_IN;
        memcpy(f->user_name, user, sizeof(user));
        memcpy(f->password_digest, digest, sizeof(digest));
        unlock(f);
    }
    volatile uint8_t *wipe = digest;
    for (size_t i = 0; i < sizeof(digest); i++)
        wipe[i] = 0;
    /* Reconnection is switched on last, when the login details it may need are already in the new
       handle. */
    if (flags & NET_RECONNECT)
        capkit_net_set_auto_reconnect(fresh, true);
    return fresh;
}

/* ---- Network-only calls ------------------------------------------------- */

static bool protected_grabber(CapkitNetGrabber *n)
{
    /* A grabber whose hello says that it has no authorisation is not asked. A failed request, or a
       call from inside a callback, also gives false, so false does not prove that the grabber is
       open. */
    if (n->hello_flags & KSN_HELLO_NO_AUTH)
        return false;
    if (!net_begin_request(n))
        return false;
    uint32_t state = 0;
    bool required = ksn_client_authorisation_state(connection(n), &state) == 1 && state == KSN_AUTH_STATE_REQUIRED;
    net_end_request(n);
    return required;
}

bool capkit_net_backend_is_protected(CapkitGrabber *g)
{
    CapkitNetGrabber *n = net_of(g);
    return n ? protected_grabber(n) : false;
}

bool capkit_net_needs_login(CapkitGrabber *g)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n)
        return false;
    lock(n);
    /* This looks at the hello alone and makes no request, so it works inside a callback too. It
       says that the grabber knows logins; capkit_net_backend_is_protected asks whether one is
       required now. */
    bool needs = !(n->hello_flags & KSN_HELLO_NO_AUTH);
    unlock(n);
    return needs;
}

bool capkit_net_backend_set_callbacks(CapkitGrabber *g, const CapkitNetCallbacks *callbacks, void *user)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n)
        return false;
    lock(n);
    if (callbacks) {
        n->net = *callbacks;
        n->net_user = user;
    } else {
        memset(&n->net, 0, sizeof(n->net));
        n->net_user = NULL;
    }
    unlock(n);
    return true;
}

bool capkit_net_set_auto_reconnect(CapkitGrabber *g, bool on)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n)
        return false;
    lock(n);
    NetReconnector *r = NULL;
    if (on)
        n->flags |= NET_RECONNECT;
    else
        r = net_reconnector_take(n);
    unlock(n);
    /* Finished outside the lock for the same reason as in net_teardown. When switching on, r is
       still null here. */
    net_reconnector_finish(r);
    return true;
}

bool capkit_net_traffic(CapkitGrabber *g, int64_t *written, int64_t *read)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n)
        return false;
    /* The lock is held across both calls so that the connection is not replaced between them, and
       the two counts belong to the same one. Either pointer may be null. */
    lock(n);
    KSNClient *c = n->connection;
    if (written)
        *written = ksn_client_bytes_written(c);
    if (read)
        *read = ksn_client_bytes_read(c);
    unlock(n);
    return true;
}

bool capkit_net_address_ipv4(CapkitGrabber *g, struct sockaddr_in *address)
{
    CapkitNetGrabber *n = net_of(g);
    /* The stored length is checked before the family is trusted, so a short or non-IPv4 address
       leaves *address untouched. */
    if (!n || !address || n->address_length < sizeof(*address) ||
        ((struct sockaddr *)n->address)->sa_family != AF_INET)
        return false;
    memcpy(address, n->address, sizeof(*address));
    return true;
}

size_t capkit_net_address(CapkitGrabber *g, void *buffer, size_t length)
{
    CapkitNetGrabber *n = net_of(g);
    /* A buffer that is too small gives 0 and receives nothing; the address is not cut off to fit. */
    if (!n || !buffer || length < n->address_length)
        return 0;
    memcpy(buffer, n->address, n->address_length);
    return n->address_length;
}

bool capkit_net_is_audio_capable(CapkitGrabber *g)
{
    CapkitNetGrabber *n = net_of(g);
    return n && (n->flags & NET_AUDIO_CAPABLE);
}

bool capkit_net_set_audio_callbacks(CapkitGrabber *g, const CapkitAudioCallbacks *callbacks, void *user)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n || !(n->flags & NET_AUDIO_CAPABLE))
        return false;
    lock(n);
    if (callbacks) {
        n->audio = *callbacks;
        n->audio_user = user;
    } else {
        memset(&n->audio, 0, sizeof(n->audio));
        n->audio_user = NULL;
    }
    /* If a format is already known, the new callbacks are told at once, as the grabber may not
       announce it again. The call comes on this thread with the lock held, as it does on the
       reader. */
    if ((n->flags & NET_AUDIO_KNOWN) && n->audio.format)
        n->audio.format(n->audio_user, &n->audio_format);
    unlock(n);
    return true;
}

bool capkit_net_read_audio(CapkitAudioRead *read, void *buffer, uint32_t length)
{
    /* The read is only allowed on the reader thread, inside the data callback, because it takes
       bytes straight from the connection's message. More than what is left of the notification is
       refused as a whole: after 300 of 400 bytes, a read of 200 fails and one of 100 succeeds. */
    if (!read || !buffer || !thread_is_self(read->reader) || length > read->left)
        return false;
    if (!stream_read_all(read->payload, buffer, length))
        return false;
    read->left -= length;
    return true;
}

bool capkit_net_set_audio_format(CapkitGrabber *g, CapkitAudioFormat *format)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n || !(n->flags & NET_AUDIO_CAPABLE) || !net_begin_request(n))
        return false;
    KSNClient *c = connection(n);
    /* Audio is stopped before the format changes, so data in the old format does not go on under
       the new one. */
    ksn_client_stop_audio_async(c);
    KsnAudioFormat wire = {0};
    lock(n);
    if (format) {
        n->audio_format = (CapkitAudioFormat){.kind = 0,
                                              .length = 12,
                                              .channels = format->channels,
                                              .sample_size = format->sample_size,
                                              .rate = format->rate,
                                              .byte_order = format->byte_order == 1 ? 1u : 2u};
        wire = (KsnAudioFormat){.kind = KSN_AUDIO_KIND_PCM,
                                .length = 8,
                                .channels = (uint8_t)format->channels,
                                .byte_order = (uint8_t)n->audio_format.byte_order,
                                .sample_size = format->sample_size,
                                .rate = format->rate};
    } else {
        forget_audio(n);
    }
    /* The lock is released before the request: the reader needs it to deliver notifications, and
       the reply being waited for arrives through that same reader. The request lock stays held and
       keeps other format changes out. */
    unlock(n);
    uint8_t value = 0;
    KsnAudioFormat answer;
    bool ok = ksn_client_set_audio_format(c, 0, format ? &wire : NULL, &value, &answer) == 1;
    CapkitAudioFormat converted;
    lock(n);
    /* The grabber's own answer replaces the requested format, since it may have chosen other
       values. An accepted request whose answer is not PCM leaves the stored format alone, and a
       failed one forgets it. */
    if (ok && convert_audio(&answer, &converted))
        n->audio_format = converted;
    else if (!ok)
        forget_audio(n);
    /* The caller's record is updated with what is now in force, so it can differ from what was
       passed in; on failure it is left unchanged. */
    if (ok && format)
        *format = n->audio_format;
    unlock(n);
    net_end_request(n);
    return ok;
}

bool capkit_net_stop_audio(CapkitGrabber *g)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n || !(n->flags & NET_AUDIO_CAPABLE) || !net_begin_request(n))
        return false;
    bool ok = ksn_client_stop_audio_async(connection(n)) != 0;
    net_end_request(n);
    return ok;
}

char *capkit_net_get_text(CapkitGrabber *g)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n || !net_begin_request(n))
        return NULL;
    char *text = NULL;
    /* The pointer is reset on any other result, so the caller sees either a complete text or null. */
    if (ksn_client_get_text(connection(n), &text) != 1)
        text = NULL;
    net_end_request(n);
    return text;
}

bool capkit_net_set_text(CapkitGrabber *g, const char *text)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n || !net_begin_request(n))
        return false;
    bool ok = ksn_client_set_text(connection(n), text) == 1;
    net_end_request(n);
    return ok;
}
