/* The public calls that forward to a backend slot: each checks its
 * arguments and gives the fixed answer of a missing slot. */
#include <string.h>

#include "capkit_backend.h"
#include "clib/mem.h"
#include "kslcom.h"

/* Turns public calls on a grabber handle into calls through its operation table, so one API serves
   several kinds of backend. A non-null handle must already have its table set, because the table
   pointer is followed without a check. The allocation setters first reshape their different
   callback structs into one record, and the simpler parameter and grab callback calls go through
   their extended forms. The network calls bypass the table and reach functions bound at link time.
   Nothing here takes the handle's lock or looks at its closed member. */
bool capkit_mode_equal(const CapkitMode *a, const CapkitMode *b)
{
    /* Two null modes are equal; one null and one real mode are not. */
    if (!a || !b)
        return a == b;
    /* Widening before the subtraction keeps the difference signed and free of overflow. Both
       bounds are strict, so rates exactly the tolerance apart count as different. */
    int64_t drift = (int64_t)a->rate - b->rate;
    return a->width == b->width && a->height == b->height && drift > -CAPKIT_MODE_RATE_TOLERANCE &&
           drift < CAPKIT_MODE_RATE_TOLERANCE;
}

CapkitGrabber *capkit_reopen(CapkitGrabber *g)
{
    return g && g->ops->reopen ? g->ops->reopen(g) : NULL;
}

bool capkit_detect_video_mode(CapkitGrabber *g, CapkitMode *mode)
{
    if (!g || !mode || !g->ops->detect_mode)
        return false;
    return g->ops->detect_mode(g, mode);
}

void capkit_get_video_mode(CapkitGrabber *g, CapkitMode *mode)
{
    if (!mode)
        return;
    /* Cleared before the handle is checked, so a null handle or an empty slot leaves an all-zero
       mode instead of the caller's old contents. */
    memset(mode, 0, sizeof(*mode));
    if (g && g->ops->current_mode)
        g->ops->current_mode(g, mode);
}

bool capkit_get_params(CapkitGrabber *g, CapkitGrabParams *params)
{
    /* A get_params slot must therefore accept a null extended pointer. */
    return capkit_get_params_ex(g, params, NULL);
}

bool capkit_get_params_ex(CapkitGrabber *g, CapkitGrabParams *params, CapkitGrabParamsEx *extended)
{
    if (!g || !params || !g->ops->get_params)
        return false;
    return g->ops->get_params(g, params, extended);
}

bool capkit_set_params(CapkitGrabber *g, const CapkitGrabParams *params)
{
    if (!g || !params || !g->ops->set_params)
        return false;
    return g->ops->set_params(g, params);
}

CapkitModeTable *capkit_get_mode_table(CapkitGrabber *g)
{
    return g && g->ops->get_mode_table ? g->ops->get_mode_table(g) : NULL;
}

bool capkit_set_mode_table(CapkitGrabber *g, const CapkitModeTable *table)
{
    if (!g || !table || !g->ops->set_mode_table)
        return false;
    return g->ops->set_mode_table(g, table);
}

bool capkit_send_ps2(CapkitGrabber *g, const CapkitPs2 *record)
{
    if (!g || !record || !g->ops->send_ps2)
        return false;
    return g->ops->send_ps2(g, record);
}

bool capkit_set_grab_callbacks(CapkitGrabber *g, const CapkitGrabCallbacks *callbacks, void *user)
{
    /* Null is passed on as null, since building the struct below would read through it. */
    if (!callbacks)
        return capkit_set_grab_callbacks_ex(g, NULL, user);
    /* The third member is forced to null, so a callback the caller put there is ignored on this
       path. The struct lives on this stack frame, so a backend has to copy it rather than keep the
       pointer. */
    CapkitGrabCallbacks two = {callbacks->mode_changed, callbacks->frame, NULL};
    return capkit_set_grab_callbacks_ex(g, &two, user);
}

bool capkit_set_grab_callbacks_ex(CapkitGrabber *g, const CapkitGrabCallbacks *callbacks, void *user)
{
    if (!g || !g->ops->set_grab_callbacks)
        return false;
    return g->ops->set_grab_callbacks(g, callbacks, user);
}

bool capkit_start(CapkitGrabber *g, uint32_t format, const CapkitRect *crop)
{
    /* The crop is not checked here, so a null one reaches the backend. */
    return g && g->ops->start ? g->ops->start(g, format, crop) : false;
}

bool capkit_set_max_fps(CapkitGrabber *g, double fps)
{
    return g && g->ops->set_max_fps ? g->ops->set_max_fps(g, fps) : false;
}

void capkit_stop(CapkitGrabber *g)
{
    if (g && g->ops->stop)
        g->ops->stop(g);
}

bool capkit_flush_frames(CapkitGrabber *g)
{
    /* Unlike its neighbours this answers true for a null handle or an empty slot: having nothing
       to flush counts as success. */
    return g && g->ops->flush_frames ? g->ops->flush_frames(g) : true;
}

CapkitFrame *capkit_grab_frame(CapkitGrabber *g, uint32_t format, const CapkitRect *crop)
{
    return g && g->ops->grab_frame ? g->ops->grab_frame(g, format, crop) : NULL;
}

CapkitFrame *capkit_grab_frame_ext(CapkitGrabber *g, uint32_t format, const CapkitRect *crop,
                                   const CapkitRect *target, int32_t target_width,
                                   int32_t target_height, uint64_t *value)
{
    if (!g || !g->ops->grab_frame_ext)
        return NULL;
    return g->ops->grab_frame_ext(g, format, crop, target, target_width, target_height, value);
}

void capkit_release_frame(CapkitGrabber *g, CapkitFrame *frame)
{
    if (g && frame && g->ops->release_frame)
        g->ops->release_frame(g, frame);
}

/* ---- Allocation ------------------------------------------------------- */

/* A record without its first two members means the backend's defaults. */
static void install_alloc(CapkitGrabber *g, const CapkitAllocRecord *record, bool complete,
                          void *user)
{
    if (!g || !g->ops->set_alloc_callbacks)
        return;
    /* An incomplete record is replaced by null, but the user pointer is still handed over. The
       record is a local of the calling setter, so the pointer is valid only during this call. */
    g->ops->set_alloc_callbacks(g, complete ? record : NULL, user);
}

void capkit_set_alloc(CapkitGrabber *g, const CapkitAllocCallbacks *c, void *user)
{
    CapkitAllocRecord r = {0};
    if (c)
        r = (CapkitAllocRecord){.alloc = c->alloc, .size = c->size, .free = c->free};
    /* Only alloc and free decide completeness; a null size callback is still accepted. */
    install_alloc(g, &r, c && c->alloc && c->free, user);
}

void capkit_set_alloc_simple(CapkitGrabber *g, const CapkitAllocSimple *c, void *user)
{
    CapkitAllocRecord r = {0};
    if (c)
        r = (CapkitAllocRecord){.alloc = c->alloc, .free = c->free};
    install_alloc(g, &r, c && c->alloc && c->free, user);
}

void capkit_set_alloc_by_dims(CapkitGrabber *g, const CapkitAllocByDims *c, void *user)
{
    CapkitAllocRecord r = {0};
    if (c)
        r = (CapkitAllocRecord){.alloc = c->alloc, .size_by_dims = c->size_by_dims, .free = c->free};
    /* A null size_by_dims does not make the record incomplete. */
    install_alloc(g, &r, c && c->alloc && c->free, user);
}

void capkit_set_alloc_sized_free(CapkitGrabber *g, const CapkitAllocSizedFree *c, void *user)
{
    CapkitAllocRecord r = {0};
    if (c)
        r = (CapkitAllocRecord){.alloc = c->alloc, .size = c->size, .free_sized = c->free_sized};
    /* Here free_sized takes the place of free, which stays null in the record, so it is the one
       tested. */
    install_alloc(g, &r, c && c->alloc && c->free_sized, user);
}

void capkit_free(void *memory)
{
    mem_free(memory);
}

/* The handle is ignored, so null works too. Zero is both the failure answer and the size of an
   image with a zero side. */
uint32_t capkit_image_size(CapkitGrabber *g, int32_t width, int32_t height, uint32_t format)
{
    (void)g;
    int bpp = kslcom_format_bpp(format);
    if (bpp <= 0 || width < 0 || height < 0)
        return 0;
    /* A size that wrapped would undersize the buffer a device writes into. */
    uint64_t size = (uint64_t)width * (uint64_t)height * (uint64_t)bpp / 8u;
    return size > UINT32_MAX ? 0 : (uint32_t)size;
}

/* ---- Network grabbers ------------------------------------------------- */

bool capkit_net_is_protected(CapkitGrabber *g)
{
    return g ? capkit_net_backend_is_protected(g) : false;
}

int capkit_net_auth(CapkitGrabber *g, CapkitCredentialsFunc credentials, void *user)
{
    return g ? capkit_net_backend_auth(g, credentials, user) : CAPKIT_AUTH_FAILED;
}

/* State for give_credentials during one login. The texts are borrowed from the caller, not copied. */
typedef struct GivenCredentials {
    const char *user_name;
    const char *password;
    bool used;
} GivenCredentials;

/* Copies the given texts on the first call and refuses every later one; a
 * text that does not fit its buffer is refused rather than cut. */
static bool copy_credential(char *buffer, size_t size, const char *text)
{
    /* A null buffer means that text is not wanted, which counts as success. */
    if (!buffer)
        return true;
    const char *t = text ? text : "";
    size_t n = strlen(t);
    /* Equality is refused as well, because the NUL needs a byte: a 32-byte buffer takes at most 31
       characters. */
    if (n >= size)
        return false;
    memcpy(buffer, t, n + 1);
    return true;
}

static int give_credentials(void *user, char *user_name, size_t user_name_size, char *password,
                            size_t password_size)
{
    GivenCredentials *given = user;
    if (given->used)
        return 0;
    /* Set before copying, so a text that does not fit also uses up the single attempt. */
    given->used = true;
    /* A name that does not fit stops the password from being copied; if only the password is too
       long, the name is already in its buffer. */
    return copy_credential(user_name, user_name_size, given->user_name) &&
           copy_credential(password, password_size, given->password);
}

int capkit_net_auth_credentials(CapkitGrabber *g, const char *user_name, const char *password)
{
    if (!g)
        return CAPKIT_AUTH_FAILED;
    GivenCredentials given = {user_name, password, false};
    /* The state is on this stack frame, so the callback must not be called after this returns. */
    int result = capkit_net_backend_auth(g, give_credentials, &given);
    /* With fixed credentials, giving up is reported as a refusal; other results pass through
       unchanged. */
    return result == CAPKIT_AUTH_GAVE_UP ? CAPKIT_AUTH_REFUSED : result;
}

bool capkit_net_set_callbacks(CapkitGrabber *g, const CapkitNetCallbacks *callbacks, void *user)
{
    return g ? capkit_net_backend_set_callbacks(g, callbacks, user) : false;
}
