/* The handle's common part: its life (references, close, destroy) and what
 * the SDK caches on it (board, unique id, its hash, input and display name). */
#include <stdio.h>
#include <string.h>

#include "capkit_backend.h"
#include "clib/mem.h"
#include "clib/str.h"

/* Manages a handle from its first reference to its destruction, and fills its caches on first use.
   A backend calls init on its embedded common part and deinit from its destroy slot; in between,
   retain, release and close count references under the handle's lock. Cached values follow one
   pattern: look under the lock, build the value outside it, then store it under the lock unless
   another thread was first. Backend slots are called without the lock, and most of the optional
   ones are tested for null before use. */
static void free_cached_property(HashKey key, void *value)
{
    (void)key;
    mem_free(value);
}

bool capkit_grabber_init(CapkitGrabber *g, const CapkitBackendOps *ops, uint32_t kind)
{
    if (!g || !ops)
        return false;
    /* Wipes the whole common part, so a backend sets its own values in it after this call. */
    memset(g, 0, sizeof(*g));
    if (!critsect_init(&g->lock))
        return false;
    /* Integer keys: the default hash and identity compare the ids themselves. */
    if (!hash_init(&g->property_cache, 16, NULL, NULL, free_cached_property)) {
        /* A failed init leaves nothing behind, so the caller must not call capkit_grabber_deinit
           after it. */
        critsect_destroy(&g->lock);
        return false;
    }
    g->ops = ops;
    /* This first reference belongs to whoever opened the handle. */
    g->refcount = 1;
    /* Kept shifted, so that capkit_get_caps can simply OR it with the product type in the low
       bits. */
    g->kind = kind << CAPKIT_KIND_SHIFT;
    return true;
}

/* Must run without the lock held, since it destroys the lock, and before the backend frees the
   memory around g. */
void capkit_grabber_deinit(CapkitGrabber *g)
{
    if (!g)
        return;
    mem_free(g->input_name);
    g->input_name = NULL;
    mem_free(g->display_name);
    g->display_name = NULL;
    hash_destroy(&g->property_cache);
    critsect_destroy(&g->lock);
}

/* Answers whether the lock was taken; callers unlock only after true. */
bool capkit_grabber_lock(CapkitGrabber *g)
{
    return critsect_lock(&g->lock);
}

void capkit_grabber_unlock(CapkitGrabber *g)
{
    critsect_unlock(&g->lock);
}

/* The caller must already hold a reference: once the count has reached zero the handle is being
   torn down and cannot be revived. */
CapkitGrabber *capkit_retain(CapkitGrabber *g)
{
    if (!g)
        return NULL;
    bool locked = capkit_grabber_lock(g);
    g->refcount++;
    if (locked)
        capkit_grabber_unlock(g);
    return g;
}

/* Works on the count from before the decrement: 2 means another holder remains and the call ends
   early, 1 means this was the last. A count of zero or less is left alone. */
void capkit_release(CapkitGrabber *g)
{
    if (!g)
        return;
    bool locked = capkit_grabber_lock(g);
    int64_t count = g->refcount;
    if (count > 0)
        g->refcount = count - 1;
    /* The flag is claimed under the lock, so the close slot runs once, whether capkit_close or the
       last release gets there first. */
    bool run_close = count == 1 && !g->closed;
    if (run_close)
        g->closed = 1;
    CapkitBoard *board = NULL;
    if (count == 1) {
        /* Taken off the handle under the lock but released after it, so board code does not run
           while the handle is locked. */
        board = g->board_record;
        g->board_record = NULL;
    }
    if (locked)
        capkit_grabber_unlock(g);
    if (count != 1)
        return;
    /* The last reference: nobody else can reach the handle now. */
    if (run_close && g->ops->close)
        g->ops->close(g);
    if (board)
        capkit_board_release(board);
    /* Last, because it frees g; close and the board release may still need the handle's
       surroundings. */
    g->ops->destroy(g);
}

/* Closes the device at once and gives up the caller's reference, so no capkit_release may follow
   for that reference. Other holders keep a valid but closed handle. */
void capkit_close(CapkitGrabber *g)
{
    if (!g)
        return;
    bool locked = capkit_grabber_lock(g);
    bool claimed = !g->closed;
    g->closed = 1;
    if (locked)
        capkit_grabber_unlock(g);
    if (claimed && g->ops->close)
        g->ops->close(g);
    capkit_release(g);
}

CapkitBoard *capkit_get_board(CapkitGrabber *g)
{
    if (!g)
        return NULL;
    bool locked = capkit_grabber_lock(g);
    CapkitBoard *board = g->board_record;
    if (locked)
        capkit_grabber_unlock(g);
    if (board || !g->ops->get_board)
        return board;
    /* Asked outside the lock (the backend may take its own locks first);
     * a record another thread stored meanwhile wins and ours goes back. */
    CapkitBoard *fetched = g->ops->get_board(g);
    if (!fetched)
        return NULL;
    locked = capkit_grabber_lock(g);
    CapkitBoard *extra = NULL;
    if (g->board_record)
        extra = fetched;
    else
        g->board_record = fetched;
    board = g->board_record;
    if (locked)
        capkit_grabber_unlock(g);
    if (extra)
        capkit_board_release(extra);
    /* The handle keeps the one reference and returns it in the last capkit_release; the caller
       receives none of its own. */
    return board;
}

const char *capkit_get_serial(CapkitGrabber *g)
{
    return g ? g->serial : NULL;
}

const char *capkit_get_product_name(CapkitGrabber *g)
{
    return g && g->ops->product_name ? g->ops->product_name(g) : NULL;
}

const char *capkit_get_bus_name(CapkitGrabber *g)
{
    return g && g->ops->bus_name ? g->ops->bus_name(g) : NULL;
}

uint32_t capkit_get_caps(CapkitGrabber *g)
{
    if (!g)
        return 0;
    uint32_t type = g->ops->product_type ? g->ops->product_type(g) : 0;
    return type | g->kind;
}

bool capkit_is_alive(CapkitGrabber *g)
{
    if (!g)
        return false;
    /* A backend without this slot, such as the file backend, counts as alive. */
    return g->ops->is_alive ? g->ops->is_alive(g) : true;
}

/* The serial text, bounded by its field even when a backend left no NUL. */
static size_t serial_length(const CapkitGrabber *g)
{
    return strnlen(g->serial, CAPKIT_SERIAL_SIZE - 1);
}

/* Forms the unique id into out; false when it does not fit. */
static bool form_unique_id(CapkitGrabber *g, char out[CAPKIT_UNIQUE_ID_SIZE])
{
    /* Devices with several grabbers share a serial, so the grabber name is appended: serial "S1"
       and name "A" give "S1.A". Without that name the serial alone is used. */
    int serial_len = (int)serial_length(g);
    if (capkit_get_capabilities(g) & CAPKIT_CAP_MULTI_GRABBER) {
        CapkitProperty name = {.id = CAPKIT_PROPERTY_GRABBER_NAME};
        if (capkit_get_property(g, &name)) {
            name.value.text[CAPKIT_PROPERTY_TEXT_MAX] = '\0';
            int n = snprintf(out, CAPKIT_UNIQUE_ID_SIZE, "%.*s.%s", serial_len, g->serial,
                             name.value.text);
            /* snprintf returns the length it needed, so a value at or above the size means the id
               was cut off. */
            return n >= 0 && n < CAPKIT_UNIQUE_ID_SIZE;
        }
    }
    memcpy(out, g->serial, (size_t)serial_len);
    out[serial_len] = '\0';
    return true;
}

const char *capkit_get_unique_id(CapkitGrabber *g)
{
    if (!g)
        return NULL;
    bool locked = capkit_grabber_lock(g);
    bool known = g->unique_id[0] != '\0';
    if (locked)
        capkit_grabber_unlock(g);
    if (known)
        return g->unique_id;
    char id[CAPKIT_UNIQUE_ID_SIZE];
    if (!form_unique_id(g, id))
        return NULL;
    locked = capkit_grabber_lock(g);
    /* The first stored id stays. Threads that already hold the returned pointer therefore do not
       see the text change. */
    if (g->unique_id[0] == '\0')
        memcpy(g->unique_id, id, sizeof(id));
    if (locked)
        capkit_grabber_unlock(g);
    return g->unique_id;
}

/* Multiplies by 31 and adds each byte: "ab" gives 97 * 31 + 98 = 3105. The signed char cast fixes
   the result for bytes above 127, whatever the sign of plain char on the platform. */
uint32_t capkit_string_hash(const char *text)
{
    uint32_t h = 0;
    if (!text)
        return 0;
    for (const char *p = text; *p; p++)
        h = h * 31u + (uint32_t)(int32_t)(signed char)*p;
    return h;
}

uint32_t capkit_get_id_hash(CapkitGrabber *g)
{
    if (!g)
        return 0;
    bool locked = capkit_grabber_lock(g);
    uint32_t h = g->id_hash;
    if (locked)
        capkit_grabber_unlock(g);
    if (h)
        return h;
    h = capkit_string_hash(capkit_get_unique_id(g));
    /* Zero in id_hash means "not computed yet", so a hash that comes out as zero is stored as 1. */
    if (h == 0)
        h = 1;
    locked = capkit_grabber_lock(g);
    if (g->id_hash == 0)
        g->id_hash = h;
    h = g->id_hash;
    if (locked)
        capkit_grabber_unlock(g);
    return h;
}

/* Stores text into *slot unless another thread was first; answers what the
 * slot holds. text is consumed. */
static const char *cache_text(CapkitGrabber *g, char **slot, char *text)
{
    bool locked = capkit_grabber_lock(g);
    if (!*slot) {
        *slot = text;
        /* Cleared once the slot owns it, so the mem_free below only hits the text of a thread that
           came too late. */
        text = NULL;
    }
    const char *result = *slot;
    if (locked)
        capkit_grabber_unlock(g);
    mem_free(text);
    return result;
}

/* The pointer may be used after the unlock because a filled slot is not replaced before
   capkit_grabber_deinit. */
static const char *cached_text(CapkitGrabber *g, char *const *slot)
{
    bool locked = capkit_grabber_lock(g);
    const char *result = *slot;
    if (locked)
        capkit_grabber_unlock(g);
    return result;
}

/* The VGA and DVI bits take precedence over S-Video, and S-Video over SDI. */
static const char *input_name_from_caps(uint32_t caps)
{
    switch (caps & (CAPKIT_CAP_INPUT_VGA | CAPKIT_CAP_INPUT_DVI)) {
    case CAPKIT_CAP_INPUT_VGA | CAPKIT_CAP_INPUT_DVI:
        return "VGA/DVI";
    case CAPKIT_CAP_INPUT_VGA:
    case CAPKIT_CAP_INPUT_DVI:
        return "VGA";
    default:
        break;
    }
    if (caps & CAPKIT_CAP_SVIDEO)
        return "S-Video/Composite";
    if (caps & CAPKIT_CAP_SDI)
        return "SDI";
    return "";
}

/* The backend's own name comes first, the capability bits second. An empty name is cached like any
   other, while a failed copy is not, so the next call tries again. */
const char *capkit_get_input_name(CapkitGrabber *g)
{
    if (!g)
        return NULL;
    const char *known = cached_text(g, &g->input_name);
    if (known)
        return known;
    CapkitProperty input = {.id = CAPKIT_PROPERTY_INPUT_NAME};
    char *text;
    if (capkit_get_property(g, &input)) {
        input.value.text[CAPKIT_PROPERTY_TEXT_MAX] = '\0';
        text = str_dup(input.value.text);
    } else {
        text = str_dup(input_name_from_caps(capkit_get_capabilities(g)));
    }
    if (!text)
        return NULL;
    return cache_text(g, &g->input_name, text);
}

const char *capkit_get_display_name(CapkitGrabber *g)
{
    if (!g)
        return NULL;
    const char *known = cached_text(g, &g->display_name);
    if (known)
        return known;
    const char *product = capkit_get_product_name(g);
    if (!product)
        return NULL;
    char *text = NULL;
    /* Product "P" with input "VGA" is shown as "P (VGA)". A single-grabber device, an empty input
       name or failed formatting leaves the product name alone. */
    if (capkit_get_capabilities(g) & CAPKIT_CAP_MULTI_GRABBER) {
        const char *input = capkit_get_input_name(g);
        if (input && *input)
            text = str_format(NULL, 0, NULL, "%s (%s)", product, input);
    }
    if (!text)
        text = str_dup(product);
    if (!text)
        return NULL;
    return cache_text(g, &g->display_name, text);
}

/* Two null handles are not the same device, and handles of different backends never match. Without
   a same_device slot the unique ids decide, and an id that cannot be formed matches nothing. */
bool capkit_same_device(CapkitGrabber *a, CapkitGrabber *b)
{
    if (a == b)
        return a != NULL;
    if (!a || !b || a->ops != b->ops)
        return false;
    if (a->ops->same_device)
        return a->ops->same_device(a, b);
    const char *ia = capkit_get_unique_id(a);
    const char *ib = capkit_get_unique_id(b);
    return ia && ib && strcmp(ia, ib) == 0;
}
