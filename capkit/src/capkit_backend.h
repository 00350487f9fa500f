/* What a backend of the SDK sees: the common part every handle begins with,
 * the operation table, and the entry points each backend supplies at link
 * time (the location grammar and the library set-up reach them by name). */
#ifndef CAPKIT_BACKEND_H
#define CAPKIT_BACKEND_H

#include "capkit/capkit.h"
#include "clib/hash.h"
#include "clib/stream.h"
#include "clib/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The allocation record a handle holds (the public setters map onto it). */
typedef struct CapkitAllocRecord {
    CapkitAllocFunc alloc;
    CapkitSizeByDimsFunc size_by_dims;
    CapkitSizeFunc size;
    CapkitFreeFunc free;
    CapkitFreeSizedFunc free_sized;
} CapkitAllocRecord;

typedef struct CapkitBackendOps CapkitBackendOps;

#define CAPKIT_SERIAL_SIZE 32
#define CAPKIT_UNIQUE_ID_SIZE 64

/* The common part; a backend's own members follow it. */
struct CapkitGrabber {
    const CapkitBackendOps *ops;
    int64_t refcount;
    uint32_t closed;
    uint32_t kind;       /* bits 16-23 */
    uint32_t caps_cache; /* 0 = not yet known */
    uint32_t id_hash;    /* 0 = not yet computed */
    char serial[CAPKIT_SERIAL_SIZE];
    char unique_id[CAPKIT_UNIQUE_ID_SIZE];
    char *input_name;
    char *display_name;
    CritSect lock;
    HashTable property_cache; /* id -> owned CapkitProperty copy */
    CapkitBoard *board_record;
};

/* A missing slot is normal: every public call has a fixed answer for it.
 * Slots without a public answer (product_name ... detect_mode, grab_frame,
 * release_frame, destroy) are in every table. */
struct CapkitBackendOps {
    void (*set_alloc_callbacks)(CapkitGrabber *g, const CapkitAllocRecord *record, void *user);
    CapkitGrabber *(*reopen)(CapkitGrabber *g);
    CapkitBoard *(*get_board)(CapkitGrabber *g);
    bool (*is_alive)(CapkitGrabber *g);
    bool (*same_device)(CapkitGrabber *a, CapkitGrabber *b);
    const char *(*product_name)(CapkitGrabber *g);
    const char *(*bus_name)(CapkitGrabber *g);
    uint16_t (*product_type)(CapkitGrabber *g);
    void (*current_mode)(CapkitGrabber *g, CapkitMode *mode);
    bool (*detect_mode)(CapkitGrabber *g, CapkitMode *mode);
    bool (*get_params)(CapkitGrabber *g, CapkitGrabParams *params, CapkitGrabParamsEx *extended);
    bool (*set_params)(CapkitGrabber *g, const CapkitGrabParams *params);
    bool (*get_property)(CapkitGrabber *g, CapkitProperty *property, uint32_t id);
    bool (*set_property)(CapkitGrabber *g, const CapkitProperty *property, uint32_t id);
    CapkitModeTable *(*get_mode_table)(CapkitGrabber *g);
    bool (*set_mode_table)(CapkitGrabber *g, const CapkitModeTable *table);
    bool (*send_ps2)(CapkitGrabber *g, const CapkitPs2 *record);
    bool (*set_max_fps)(CapkitGrabber *g, double fps);
    bool (*flush_frames)(CapkitGrabber *g);
    bool (*start)(CapkitGrabber *g, uint32_t format, const CapkitRect *crop);
    bool (*set_grab_callbacks)(CapkitGrabber *g, const CapkitGrabCallbacks *callbacks, void *user);
    void (*stop)(CapkitGrabber *g);
    CapkitFrame *(*grab_frame)(CapkitGrabber *g, uint32_t format, const CapkitRect *crop);
    CapkitFrame *(*grab_frame_ext)(CapkitGrabber *g, uint32_t format, const CapkitRect *crop,
                                   const CapkitRect *target, int32_t target_width,
                                   int32_t target_height, uint64_t *value);
    void (*release_frame)(CapkitGrabber *g, CapkitFrame *frame);
    void (*close)(CapkitGrabber *g);
    void (*destroy)(CapkitGrabber *g);
};

#define CAPKIT_BACKEND_SLOTS 27
#ifdef __cplusplus
static_assert(sizeof(CapkitBackendOps) == CAPKIT_BACKEND_SLOTS * sizeof(void (*)(void)),
              "27 slots");
#else
_Static_assert(sizeof(CapkitBackendOps) == CAPKIT_BACKEND_SLOTS * sizeof(void (*)(void)),
               "27 slots");
#endif

/* The common part of a new handle: one reference, open, the lock and an
 * empty property cache. kind is the kind number (not yet shifted). False
 * when the lock or the cache cannot be made (nothing is left to undo). */
bool capkit_grabber_init(CapkitGrabber *g, const CapkitBackendOps *ops, uint32_t kind);
/* Frees the cached texts and the property cache, destroys the lock. */
void capkit_grabber_deinit(CapkitGrabber *g);
bool capkit_grabber_lock(CapkitGrabber *g);
void capkit_grabber_unlock(CapkitGrabber *g);

/* Properties (value types are the SDK's own codes). */
int capkit_property_type(uint32_t id); /* -1 for ids above 44 */
bool capkit_property_is_cached(uint32_t id);
/* Bytes a type occupies in a value; 256 for types without a fixed width. */
int capkit_property_type_size(int type);
/* Copies a value by type: fixed widths as they are, texts up to 255
 * characters and a NUL (byte 255 of dst is always NUL then). Returns the
 * bytes written into dst. */
int capkit_property_copy_value(int type, void *dst, const void *src);

/* The network encoding of a value type: write returns the bytes it produced
 * or -1 when the stream refused one; read is given the payload length and
 * answers true when it was long enough and every read succeeded. */
typedef struct CapkitPropertyCodec {
    int type;
    int (*write)(Stream *stream, const CapkitPropertyValue *value);
    bool (*read)(Stream *stream, CapkitPropertyValue *value, uint32_t length);
} CapkitPropertyCodec;
/* Null for ids without a network encoding and ids above 44. */
const CapkitPropertyCodec *capkit_property_codec(uint32_t id);
/* The 64-bit pair encoding (one big-endian word), used by no property. */
extern const CapkitPropertyCodec capkit_property_codec_pair64;

/* ---- Entry points the backends supply at link time ------------------- */

/* Local grabbers and the board registry (opening: capkit.h). */
bool capkit_board_registry_init(void);
void capkit_board_registry_deinit(void);

/* Network grabbers: the client and discovery modules, opening, and the
 * network-only calls (each answers as for a missing handle when the handle
 * is not a network grabber). */
void capkit_net_client_init(void);
void capkit_net_client_deinit(void);
void capkit_net_discovery_init(void);
void capkit_net_discovery_deinit(void);
CapkitGrabber *capkit_net_open_text(const char *address);
CapkitGrabber *capkit_net_open_serial(const char *serial);
bool capkit_net_backend_is_protected(CapkitGrabber *g);
/* The login worker, run under the backend's request lock. */
int capkit_net_backend_auth(CapkitGrabber *g, CapkitCredentialsFunc credentials, void *user);
bool capkit_net_backend_set_callbacks(CapkitGrabber *g, const CapkitNetCallbacks *callbacks,
                                      void *user);

/* Recorded streams. */
CapkitGrabber *capkit_file_open(const char *path);

/* One of the four compressed stream codes. */
bool capkit_format_is_compressed(uint32_t format);

#ifdef __cplusplus
}
#endif

#endif /* CAPKIT_BACKEND_H */
