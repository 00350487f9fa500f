/* Board records and the process-wide registry that shares them by device
 * name. */
#include <stdio.h>
#include <string.h>

#include "clib/mem.h"
#include "clib/str.h"
#include "local_backend.h"

/* Opens board device nodes as reference-counted records and keeps one record per device name in a
   hash table, so that opening by name can share it. board_create reads the identity and both
   grabber-name lists once; the getters then answer from the record, while ioctl and status
   requests go to the node. Table lookups and changes happen under the registry mutex, which is
   taken before a record's own lock. The holder of an opened or retained record gives it back with
   a release, and the last release unregisters and frees it. Until the registry is initialised,
   opens still work but share nothing. */
static HashTable registry;
static Mutex registry_mutex;
static bool registry_ready;

static bool text_equal(HashKey a, HashKey b)
{
    return strcmp((const char *)a, (const char *)b) == 0;
}

static int32_t text_hash(HashKey key)
{
    return (int32_t)capkit_string_hash((const char *)key);
}

bool capkit_board_registry_init(void)
{
    if (registry_ready)
        return true;
    if (!mutex_init(&registry_mutex))
        return false;
    /* Keys are the records' own device names; the table frees nothing. */
    if (!hash_init(&registry, 16, text_equal, text_hash, NULL)) {
        mutex_destroy(&registry_mutex);
        return false;
    }
    registry_ready = true;
    return true;
}

void capkit_board_registry_deinit(void)
{
    if (!registry_ready)
        return;
    registry_ready = false;
    hash_destroy(&registry);
    mutex_destroy(&registry_mutex);
}

/* False means that no lock is held. Callers keep the result and unlock only when it was true;
   otherwise they carry on without touching the table. */
static bool registry_lock(void)
{
    return registry_ready && mutex_lock(&registry_mutex);
}

static void registry_unlock(void)
{
    mutex_unlock(&registry_mutex);
}

/* Under the registry mutex: registers the record unless its name is taken. */
static void register_locked(CapkitBoard *board)
{
    if (!hash_contains(&registry, board->device_name))
        hash_put(&registry, board->device_name, board);
}

/* Reads a grabber-name list: count, then one name per index. False when any
 * request fails or the count is beyond what a board can have. */
static bool read_names(CapkitNode *node, unsigned long count_request, unsigned long name_request, Vector *names)
{
    uint32_t count = 0;
    if (!capkit_node_ioctl(node, count_request, &count) || count > CAPKIT_BOARD_GRABBERS_MAX)
        return false;
    for (uint32_t i = 0; i < count; i++) {
        KestrelGrabberName record;
        memset(&record, 0, sizeof(record));
        record.index = i;
        if (!capkit_node_ioctl(node, name_request, &record))
            return false;
        char text[sizeof(record.name)];
        /* The name may fill its field with no terminator, so at most size - 1 bytes are taken.
           With an 8-byte field, a full name would keep 7 bytes and text[7] would hold the zero. */
        size_t n = strnlen(record.name, sizeof(record.name) - 1);
        memcpy(text, record.name, n);
        text[n] = '\0';
        /* The vector takes over this copy. If a later index fails, the names already added stay in
           the vector and go when board_create drops the whole record. */
        char *copy = str_dup(text);
        if (!copy || !vector_add_or_free(names, copy))
            return false;
    }
    return true;
}

/* Needs the lock and both vectors initialised, so board_create may jump to its fail label only
   after setting them up. */
static void board_free(CapkitBoard *board)
{
    vector_destroy(&board->audio_grabbers);
    vector_destroy(&board->video_grabbers);
    mem_free(board->product_name);
    capkit_node_close(board->node);
    mutex_destroy(&board->lock);
    mem_free(board);
}

/* A record over the node, which it takes over; null (and the node closed)
 * when the node does not answer as a board. */
static CapkitBoard *board_create(CapkitNode *node)
{
    if (!node)
        return NULL;
    CapkitBoard *board = mem_alloc_zeroed(sizeof(*board));
    if (!board) {
        capkit_node_close(node);
        return NULL;
    }
    board->node = node;
    if (!mutex_init(&board->lock)) {
        /* The vectors are not initialised yet, so this path undoes its steps by hand instead of
           going through board_free. */
        capkit_node_close(node);
        mem_free(board);
        return NULL;
    }
    vector_init(&board->audio_grabbers, 4, NULL, vector_free_element);
    vector_init(&board->video_grabbers, 4, NULL, vector_free_element);
    /* This reference is the caller's. The registry holds none of its own, so being registered does
       not keep a record alive. */
    board->refcount = 1;
    snprintf(board->device_name, sizeof(board->device_name), "%s", node->name);
    /* Hashed from the stored name, not from node->name, so the hash still matches device_name if
       the copy was cut short. */
    board->hash = capkit_string_hash(board->device_name);

    CapkitNodeIdentity id;
    if (!capkit_node_identity(node, &id))
        goto fail;
    /* The record owns the string from here on, so a failure while reading the names below frees it
       too. */
    board->product_name = id.product_name;
    memcpy(board->serial, id.serial, sizeof(board->serial));
    /* The kind sits above the product type, which is cut to its low 16 bits: 0x12345 would
       contribute 0x2345. */
    board->type_word = (id.kind << CAPKIT_KIND_SHIFT) | (id.product_type & 0xFFFFu);
    board->bus_name = id.bus_name;
    if (!read_names(node, KESTREL_IOC_GET_AUDIO_GRABBER_COUNT, KESTREL_IOC_GET_AUDIO_GRABBER_NAME,
                    &board->audio_grabbers) ||
        !read_names(node, KESTREL_IOC_GET_VIDEO_GRABBER_COUNT, KESTREL_IOC_GET_VIDEO_GRABBER_NAME,
                    &board->video_grabbers))
        goto fail;
    return board;
fail:
    board_free(board);
    return NULL;
}

static CapkitBoard *board_open_path(const char *path)
{
    return board_create(capkit_node_open(path));
}

/* Makes a new record even when the name is already registered. The registered one then keeps its
   place and the new one belongs to this caller alone. */
CapkitBoard *capkit_board_open_index(int index)
{
    char path[38];
    snprintf(path, sizeof(path), "/dev/morvaneboard%d", index);
    CapkitBoard *board = board_open_path(path);
    if (board && registry_lock()) {
        register_locked(board);
        registry_unlock();
    }
    return board;
}

/* A device name names a node in /dev and nothing else. */
static bool plain_device_name(const char *name)
{
    /* A result of 32 means no terminator was found in range, so names of 1 to 31 characters pass.
       The longest path is then 5 + 31 + 1 = 37 bytes, which fits the 40-byte buffers of the
       callers. */
    size_t n = strnlen(name, 32);
    return n > 0 && n < 32 && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

CapkitBoard *capkit_board_open_name(const char *device_name)
{
    if (!device_name || !plain_device_name(device_name))
        return NULL;
    /* Held from the lookup through the open to the registration, so two threads asking for the
       same new name cannot both miss it and make separate records. */
    bool locked = registry_lock();
    if (locked) {
        CapkitBoard *known = hash_get(&registry, device_name);
        if (known) {
            /* Retained before the registry is unlocked; otherwise a release in another thread
               could free the record between the lookup and the return. */
            capkit_board_retain(known);
            registry_unlock();
            return known;
        }
    }
    char path[40];
    snprintf(path, sizeof(path), "/dev/%s", device_name);
    CapkitBoard *board = board_open_path(path);
    if (board && locked)
        register_locked(board);
    if (locked)
        registry_unlock();
    return board;
}

/* Fills boards with newly opened records, packed without gaps, and returns how many there are;
   each carries a reference that the caller must release. Indexes run up to and including
   CAPKIT_BOARD_LAST, and the scan stops early once count records are open. */
int capkit_board_enumerate(CapkitBoard **boards, int count)
{
    int opened = 0;
    bool locked = boards && registry_lock();
    for (int n = 0; n <= CAPKIT_BOARD_LAST && opened < count; n++) {
        char path[38];
        snprintf(path, sizeof(path), "/dev/morvaneboard%d", n);
        /* Counting makes no records: a path counts when its node opens, without the identity and
           name-list reads of board_create. */
        if (!boards) {
            CapkitNode *node = capkit_node_open(path);
            if (node) {
                capkit_node_close(node);
                opened++;
            }
            continue;
        }
        CapkitBoard *board = board_open_path(path);
        if (!board)
            continue;
        if (locked)
            register_locked(board);
        boards[opened++] = board;
    }
    if (locked)
        registry_unlock();
    return opened;
}

int capkit_board_count(void)
{
    return capkit_board_enumerate(NULL, CAPKIT_BOARD_LAST + 1);
}

CapkitBoard *capkit_board_retain(CapkitBoard *board)
{
    if (!board)
        return NULL;
    mutex_lock(&board->lock);
    board->refcount++;
    mutex_unlock(&board->lock);
    return board;
}

void capkit_board_release(CapkitBoard *board)
{
    if (!board)
        return;
    /* The registry first, so a lookup never hands out a record being freed. */
    bool locked = registry_lock();
    mutex_lock(&board->lock);
    /* The new count is kept in a local because, once the lock is dropped, another holder may
       release and free the record. Only the caller that saw zero may touch it afterwards. */
    int32_t count = --board->refcount;
    mutex_unlock(&board->lock);
    /* Several records can carry the same name, so the entry is removed only if it is this very
       record. It must go before board_free, since its key is the name stored inside the record. */
    if (count == 0 && locked && hash_get(&registry, board->device_name) == board)
        hash_remove(&registry, board->device_name);
    if (locked)
        registry_unlock();
    if (count == 0)
        board_free(board);
}

CapkitNode *capkit_board_get_node(CapkitBoard *board)
{
    return board ? board->node : NULL;
}

const char *capkit_board_get_serial(CapkitBoard *board)
{
    return board ? board->serial : NULL;
}

/* The string belongs to the record, so it stays valid only while the caller holds a reference. */
const char *capkit_board_get_product_name(CapkitBoard *board)
{
    return board ? board->product_name : NULL;
}

const char *capkit_board_get_bus_name(CapkitBoard *board)
{
    return board ? board->bus_name : NULL;
}

uint32_t capkit_board_get_type(CapkitBoard *board)
{
    return board ? board->type_word : 0;
}

uint32_t capkit_board_get_hash(CapkitBoard *board)
{
    return board ? board->hash : 0;
}

int capkit_board_audio_count(CapkitBoard *board)
{
    return board ? vector_size(&board->audio_grabbers) : 0;
}

int capkit_board_video_count(CapkitBoard *board)
{
    return board ? vector_size(&board->video_grabbers) : 0;
}

/* Two separate records of one device count as the same board. The hash comparison rejects most
   different names before strcmp runs; a null on either side gives false, even when both are null. */
bool capkit_board_same(CapkitBoard *a, CapkitBoard *b)
{
    if (!a || !b)
        return false;
    return a == b || (a->hash == b->hash && strcmp(a->device_name, b->device_name) == 0);
}

bool capkit_board_ioctl(CapkitBoard *board, unsigned long request, void *record)
{
    return board ? capkit_node_ioctl(board->node, request, record) : false;
}

/* On failure the caller's word is left as it was. */
bool capkit_board_get_status(CapkitBoard *board, uint32_t *status)
{
    uint32_t word = 0;
    if (!status || !capkit_board_ioctl(board, KESTREL_IOC_GET_BOARD_STATUS, &word))
        return false;
    *status = word;
    return true;
}

/* The index refers to the list read when the record was made. The result is an ordinary grabber
   handle with its own node, independent of the board's node and reference count. */
static CapkitGrabber *open_listed(CapkitBoard *board, Vector *names, int index)
{
    if (!board || index < 0 || index >= vector_size(names))
        return NULL;
    const char *name = vector_get(names, index);
    if (!plain_device_name(name))
        return NULL;
    char path[40];
    snprintf(path, sizeof(path), "/dev/%s", name);
    return capkit_local_open_path(path);
}

CapkitGrabber *capkit_board_open_audio_grabber(CapkitBoard *board, int index)
{
    return board ? open_listed(board, &board->audio_grabbers, index) : NULL;
}

CapkitGrabber *capkit_board_open_video_grabber(CapkitBoard *board, int index)
{
    return board ? open_listed(board, &board->video_grabbers, index) : NULL;
}
