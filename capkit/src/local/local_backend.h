/* The local backend's own records: the grabber handle over a video-grabber
 * node, its frame record, the board record, and what the node, board, grab
 * and streaming files share. */
#ifndef CAPKIT_LOCAL_BACKEND_H
#define CAPKIT_LOCAL_BACKEND_H

#include "capkit_backend.h"
#include "clib/thread.h"
#include "clib/vector.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CapkitNode {
    int fd;
    char name[32]; /* the path without "/dev/", or the whole path */
};

/* Node numbers the SDK scans: grabbers 63 down to 0, boards 0 to 254. */
#define CAPKIT_NODE_LAST 63
#define CAPKIT_BOARD_LAST 254
/* More grabbers than minors the module has is a node answering nonsense. */
#define CAPKIT_BOARD_GRABBERS_MAX 256

#define CAPKIT_FRAME_POOL_SIZE 4

typedef struct CapkitLocalGrabber CapkitLocalGrabber;

/* A frame of the local backend: the header the kernel fills, then where its
 * buffer came from and goes back to. */
typedef struct CapkitLocalFrame {
    CapkitFrame header;
    void *buffer;
    CapkitLocalGrabber *owner;
    CapkitFreeFunc free;
    CapkitFreeSizedFunc free_sized;
    void *alloc_user;
    uint32_t buffer_size;
} CapkitLocalFrame;

struct CapkitLocalGrabber {
    CapkitGrabber common;
    uint32_t product_type;
    const char *bus_name;
    char *product_name;
    CapkitNode *node;
    CapkitMode mode; /* zeros = unknown */
    CapkitLocalFrame *frame_pool[CAPKIT_FRAME_POOL_SIZE];
    CapkitAllocRecord alloc;
    void *alloc_user;
    CapkitGrabCallbacks callbacks;
    void *callbacks_user;
    pthread_t thread;
    bool has_thread;
    uint32_t start_format;
    CapkitRect start_crop;
    Event wake;
    double max_fps;
    int32_t wake_flag;
};

struct CapkitBoard {
    int32_t refcount;
    Mutex lock;
    CapkitNode *node;
    char serial[CAPKIT_SERIAL_SIZE];
    char device_name[32];
    uint32_t type_word;
    char *product_name;
    const char *bus_name;
    uint32_t hash;
    Vector audio_grabbers;
    Vector video_grabbers;
};

extern const CapkitBackendOps capkit_local_ops;

/* The handle when g is a local grabber, else null. */
CapkitLocalGrabber *capkit_local_of(CapkitGrabber *g);

/* Product type, name, serial, kind and bus name of a node, as grabber
 * handles and board records both take them. False when the node has no
 * product name or no serial. */
typedef struct CapkitNodeIdentity {
    uint32_t product_type;
    char *product_name; /* owned by the caller on success */
    char serial[CAPKIT_SERIAL_SIZE];
    uint32_t kind;
    const char *bus_name;
} CapkitNodeIdentity;
bool capkit_node_identity(CapkitNode *node, CapkitNodeIdentity *identity);

/* The grab path (local_grab.c). */
void *capkit_local_page_alloc(void *user, uint32_t size);
void capkit_local_page_free(void *user, void *buffer);
uint32_t capkit_local_default_size(void *user, const CapkitRect *crop, int32_t width, int32_t height,
                                   uint32_t format);
void capkit_local_default_alloc(CapkitLocalGrabber *l);
void capkit_local_free_pool(CapkitLocalGrabber *l);
void capkit_local_set_alloc_callbacks(CapkitGrabber *g, const CapkitAllocRecord *record, void *user);
bool capkit_local_set_grab_callbacks(CapkitGrabber *g, const CapkitGrabCallbacks *callbacks, void *user);
bool capkit_local_start(CapkitGrabber *g, uint32_t format, const CapkitRect *crop);
bool capkit_local_set_max_fps(CapkitGrabber *g, double fps);
void capkit_local_stop(CapkitGrabber *g);
CapkitFrame *capkit_local_grab_frame(CapkitGrabber *g, uint32_t format, const CapkitRect *crop);
CapkitFrame *capkit_local_grab_frame_ext(CapkitGrabber *g, uint32_t format, const CapkitRect *crop,
                                         const CapkitRect *target, int32_t target_width,
                                         int32_t target_height, uint64_t *value);
void capkit_local_release_frame(CapkitGrabber *g, CapkitFrame *frame);
/* One grab with k retries on status 3: the frame or null, and its status.
 * mode receives the mode the grab ran in (or found). */
CapkitLocalFrame *capkit_local_grab(CapkitLocalGrabber *l, uint32_t format, const CapkitRect *crop,
                                    int retries, int *status, CapkitMode *mode);

/* Slots of local_backend.c the grab path calls. */
void capkit_local_current_mode(CapkitGrabber *g, CapkitMode *mode);
bool capkit_local_detect_mode(CapkitGrabber *g, CapkitMode *mode);

#ifdef __cplusplus
}
#endif

#endif /* CAPKIT_LOCAL_BACKEND_H */
