/* Capkit: the frame-grabber SDK. One handle type, CapkitGrabber, over local
 * grabbers (device nodes of the capture-card module and the USB grabber
 * driver), network grabbers and recorded compressed streams.
 *
 * Every call accepts a null handle and then answers false, null, 0 or nothing
 * (capkit_flush_frames answers true, the authorisation calls 2). Texts a call
 * returns belong to the handle unless a line says otherwise. */
#ifndef CAPKIT_H
#define CAPKIT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "kestrel_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CapkitGrabber CapkitGrabber;
typedef struct CapkitBoard CapkitBoard;

/* Kind of grabber: bits 16-23 of capkit_get_caps. */
#define CAPKIT_KIND_SHIFT 16
#define CAPKIT_KIND_MASK 0x00FF0000u
#define CAPKIT_KIND(caps) (((uint32_t)(caps) & CAPKIT_KIND_MASK) >> CAPKIT_KIND_SHIFT)
enum {
    CAPKIT_KIND_USB = 1,
    CAPKIT_KIND_NETWORK = 2,
    CAPKIT_KIND_NETWORK2 = 3, /* the second device kind a network grabber announces */
    CAPKIT_KIND_FILE = 4,
    CAPKIT_KIND_PCI = 5,
    CAPKIT_KIND_BUILTIN = 6
};

/* Capability word bits the SDK interprets. */
#define CAPKIT_CAP_INPUT_VGA 0x01u
#define CAPKIT_CAP_INPUT_DVI 0x02u
#define CAPKIT_CAP_PROPERTY_23 0x04u
#define CAPKIT_CAP_FLAG_13 0x08u
#define CAPKIT_CAP_FLAG_17 0x10u
#define CAPKIT_CAP_PROPERTY_24 0x20u
#define CAPKIT_CAP_PROPERTIES_25_26 0x40u
#define CAPKIT_CAP_SVIDEO 0x200u
#define CAPKIT_CAP_MULTI_GRABBER 0x400u
#define CAPKIT_CAP_SDI 0x4000u

/* Two modes are equal when their sizes are and their rates differ by less
 * than this. */
#define CAPKIT_MODE_RATE_TOLERANCE 500
bool capkit_mode_equal(const CapkitMode *a, const CapkitMode *b);

/* The video-mode table: one allocation, freed with capkit_free. */
typedef struct CapkitModeTable {
    CapkitModeEntry *user;     /* first user entry, or null */
    CapkitModeEntry *standard; /* first standard entry, or null */
    int32_t user_count;
    int32_t standard_count;
} CapkitModeTable;

/* Allocation callbacks; user is the data given with the record. */
typedef void *(*CapkitAllocFunc)(void *user, uint32_t size);
typedef void (*CapkitFreeFunc)(void *user, void *buffer);
typedef void (*CapkitFreeSizedFunc)(void *user, void *buffer, uint32_t size);
typedef uint32_t (*CapkitSizeFunc)(void *user, const CapkitRect *crop, int32_t width,
                                   int32_t height, uint32_t format);
typedef uint32_t (*CapkitSizeByDimsFunc)(void *user, int32_t width, int32_t height,
                                         uint32_t format);

/* The public records of the four setters. The first two members must be
 * set; a null record or member restores the backend's defaults. */
typedef struct CapkitAllocCallbacks {
    CapkitAllocFunc alloc;
    CapkitFreeFunc free;
    CapkitSizeFunc size;
} CapkitAllocCallbacks;

typedef struct CapkitAllocSimple {
    CapkitAllocFunc alloc;
    CapkitFreeFunc free;
} CapkitAllocSimple;

typedef struct CapkitAllocByDims {
    CapkitAllocFunc alloc;
    CapkitFreeFunc free;
    CapkitSizeByDimsFunc size_by_dims;
} CapkitAllocByDims;

typedef struct CapkitAllocSizedFree {
    CapkitAllocFunc alloc;
    CapkitFreeSizedFunc free_sized;
    CapkitSizeFunc size;
} CapkitAllocSizedFree;

/* Streaming callbacks. frame returns non-zero when it has taken the frame
 * over (it must reach capkit_release_frame); zero makes the SDK release it. */
typedef struct CapkitGrabCallbacks {
    void (*mode_changed)(void *user, const CapkitMode *mode);
    int (*frame)(void *user, CapkitFrame *frame);
    void (*error)(void *user, int status);
} CapkitGrabCallbacks;

/* Network grabbers only. */
typedef struct CapkitNetCallbacks {
    void (*reconnected)(void *user);
    void (*connection_lost)(void *user, int reconnecting);
} CapkitNetCallbacks;

/* Credentials for a protected network grabber: fills the buffers (either
 * may be null when not wanted; each NUL-terminated within its size) and
 * returns non-zero, or 0 to give up. */
#define CAPKIT_NET_USER_NAME_SIZE 32
#define CAPKIT_NET_PASSWORD_SIZE 64
typedef int (*CapkitCredentialsFunc)(void *user, char *user_name, size_t user_name_size,
                                     char *password, size_t password_size);

/* Results of the authorisation calls. */
enum {
    CAPKIT_AUTH_NOT_NEEDED = 0,
    CAPKIT_AUTH_GRANTED = 1,
    CAPKIT_AUTH_FAILED = 2, /* not a network grabber, or the connection failed */
    CAPKIT_AUTH_REFUSED = 3,
    CAPKIT_AUTH_GAVE_UP = 4
};

/* Library set-up: nested with the utility library, except that the first
 * capkit_init sets the local board registry up and the next capkit_deinit
 * tears it down. */
void capkit_init(void);
void capkit_deinit(void);

/* Opening: a new handle with one reference, or null.
 *   "" or blanks          the first local grabber
 *   "local:" [serial]     a local grabber by serial (first when empty)
 *   "net:" / "net://" a   a network grabber by address text
 *   "sn:" serial          local by serial, else network through discovery
 *   "id:" n               the local grabber on node n
 *   "file:" path          a recorded stream ("-" is standard input)
 *   serial or address     local by serial, network by address, network by serial
 * Prefixes in any case; serials are trimmed and at most 31 characters. */
CapkitGrabber *capkit_open_location(const char *location);
CapkitGrabber *capkit_reopen(CapkitGrabber *grabber);

/* References: an open or reopen gives one, retain adds one, release gives
 * one up; the last release runs the backend's close (unless a
 * capkit_close ran it) and frees the handle. */
CapkitGrabber *capkit_retain(CapkitGrabber *grabber);
void capkit_release(CapkitGrabber *grabber);
/* Gives the device up now and then gives up the caller's reference, as
 * capkit_release does: close consumes the reference the caller holds, so
 * the caller must not release or close the handle again for it. When that
 * was the last reference the handle is freed at once; otherwise it stays
 * valid, closed, until its last release, and only then (another reference
 * still held) may it be closed again, which gives up that other reference
 * and does not run the backend's close a second time. */
void capkit_close(CapkitGrabber *grabber);

const char *capkit_get_serial(CapkitGrabber *grabber);
const char *capkit_get_product_name(CapkitGrabber *grabber);
const char *capkit_get_bus_name(CapkitGrabber *grabber);
/* Product type in bits 0-15, kind in bits 16-23. */
uint32_t capkit_get_caps(CapkitGrabber *grabber);
uint32_t capkit_get_capabilities(CapkitGrabber *grabber);
/* Null when the id cannot be formed (a grabber name too long for 63). */
const char *capkit_get_unique_id(CapkitGrabber *grabber);
uint32_t capkit_get_id_hash(CapkitGrabber *grabber);
const char *capkit_get_input_name(CapkitGrabber *grabber);
const char *capkit_get_display_name(CapkitGrabber *grabber);
bool capkit_same_device(CapkitGrabber *a, CapkitGrabber *b);
CapkitBoard *capkit_get_board(CapkitGrabber *grabber);
bool capkit_is_alive(CapkitGrabber *grabber);

bool capkit_detect_video_mode(CapkitGrabber *grabber, CapkitMode *mode);
void capkit_get_video_mode(CapkitGrabber *grabber, CapkitMode *mode);
bool capkit_get_params(CapkitGrabber *grabber, CapkitGrabParams *params);
bool capkit_get_params_ex(CapkitGrabber *grabber, CapkitGrabParams *params,
                          CapkitGrabParamsEx *extended);
bool capkit_set_params(CapkitGrabber *grabber, const CapkitGrabParams *params);
CapkitModeTable *capkit_get_mode_table(CapkitGrabber *grabber);
bool capkit_set_mode_table(CapkitGrabber *grabber, const CapkitModeTable *table);
bool capkit_send_ps2(CapkitGrabber *grabber, const CapkitPs2 *record);

/* Properties: the record's id is set by the caller. Some ids are cached for
 * the handle's life; ids 23 to 26 need their capability bits. */
bool capkit_get_property(CapkitGrabber *grabber, CapkitProperty *property);
bool capkit_set_property(CapkitGrabber *grabber, const CapkitProperty *property);

bool capkit_set_grab_callbacks(CapkitGrabber *grabber, const CapkitGrabCallbacks *callbacks,
                               void *user);
bool capkit_set_grab_callbacks_ex(CapkitGrabber *grabber, const CapkitGrabCallbacks *callbacks,
                                  void *user);
bool capkit_start(CapkitGrabber *grabber, uint32_t format, const CapkitRect *crop);
bool capkit_set_max_fps(CapkitGrabber *grabber, double fps);
/* Returns once the streaming thread has ended. */
void capkit_stop(CapkitGrabber *grabber);
bool capkit_flush_frames(CapkitGrabber *grabber);
CapkitFrame *capkit_grab_frame(CapkitGrabber *grabber, uint32_t format, const CapkitRect *crop);
CapkitFrame *capkit_grab_frame_ext(CapkitGrabber *grabber, uint32_t format, const CapkitRect *crop,
                                   const CapkitRect *target, int32_t target_width,
                                   int32_t target_height, uint64_t *value);
void capkit_release_frame(CapkitGrabber *grabber, CapkitFrame *frame);
/* Changes a delivered frame's format in place where that fits its buffer
 * (YUY2 into RGB4, RGB8, RGB16, BGR16 or 2VUY); true when the frame now has
 * the wanted format code. */
bool capkit_frame_convert_in_place(CapkitFrame *frame, uint32_t format);
/* Swaps row i with row rows - 1 - i in 32-bit words (stride / 4 per row). */
void capkit_flip_rows(void *image, uint32_t stride, uint32_t rows);

void capkit_set_alloc(CapkitGrabber *grabber, const CapkitAllocCallbacks *callbacks, void *user);
void capkit_set_alloc_simple(CapkitGrabber *grabber, const CapkitAllocSimple *callbacks,
                             void *user);
void capkit_set_alloc_by_dims(CapkitGrabber *grabber, const CapkitAllocByDims *callbacks,
                              void *user);
void capkit_set_alloc_sized_free(CapkitGrabber *grabber, const CapkitAllocSizedFree *callbacks,
                                 void *user);
void capkit_free(void *memory);
/* width x height x bits per pixel / 8 (the handle is not read); 0 for a
 * format without bits per pixel, negative sizes or a size beyond 32 bits. */
uint32_t capkit_image_size(CapkitGrabber *grabber, int32_t width, int32_t height,
                           uint32_t format);

bool capkit_net_is_protected(CapkitGrabber *grabber);
int capkit_net_auth(CapkitGrabber *grabber, CapkitCredentialsFunc credentials, void *user);
/* A user name over 31 or a password over 63 characters is refused (3). */
int capkit_net_auth_credentials(CapkitGrabber *grabber, const char *user_name,
                                const char *password);
bool capkit_net_set_callbacks(CapkitGrabber *grabber, const CapkitNetCallbacks *callbacks,
                              void *user);

/* ---- Local grabbers: device nodes and boards -------------------------- */

/* The frame status codes of a local grab (a CapkitFrame's status and the
 * error callback's argument); any other value is the kernel's own. */
enum {
    CAPKIT_GRAB_OK = 0,
    CAPKIT_GRAB_FAILED = 1,
    CAPKIT_GRAB_BUSY = 3,
    CAPKIT_GRAB_NO_BUFFER = 4,
    CAPKIT_GRAB_NO_SIGNAL = 5
};

/* An open device node ("/dev/kestrel%d", "/dev/morvaneboard%d"). Every call
 * accepts null and answers false, 0, -1 or null. */
typedef struct CapkitNode CapkitNode;

CapkitNode *capkit_node_open(const char *path);
CapkitNode *capkit_node_open_index(int index);
/* The first of /dev/kestrel63 down to /dev/kestrel0 that opens. */
CapkitNode *capkit_node_open_first(void);
/* "serial" or "serial.grabber": the first node whose serial begins with the
 * serial part (and, on a board of several grabbers, whose grabber name is
 * the grabber part). */
CapkitNode *capkit_node_open_serial(const char *text);
/* Opens up to count nodes from 63 down; stores them (or closes them when
 * nodes is null); returns how many opened. */
int capkit_node_enumerate(CapkitNode **nodes, int count);
void capkit_node_close(CapkitNode *node);
bool capkit_node_ioctl(CapkitNode *node, unsigned long request, void *record);
int capkit_node_get_fd(CapkitNode *node);
const char *capkit_node_get_name(CapkitNode *node);
/* At most 32 bytes and at most size, always terminated (empty on failure). */
bool capkit_node_get_serial(CapkitNode *node, char *buffer, size_t size);
bool capkit_node_get_property(CapkitNode *node, uint32_t id, CapkitPropertyValue *value);
bool capkit_node_set_property(CapkitNode *node, uint32_t id, const CapkitPropertyValue *value);
uint32_t capkit_node_get_product_type(CapkitNode *node);
bool capkit_node_videomode(CapkitNode *node, CapkitMode *mode);
bool capkit_node_get_params(CapkitNode *node, CapkitGrabParams *params);
bool capkit_node_set_params(CapkitNode *node, const CapkitGrabParams *params);
/* One-shot grabs into fresh buffers, freed with capkit_node_free_grab. */
KestrelGrab *capkit_node_grab(CapkitNode *node, uint32_t format);
KestrelGrab2 *capkit_node_grab2(CapkitNode *node, const CapkitRect *crop, uint32_t format);
void capkit_node_free_grab(void *grab);
int64_t capkit_time_ms(void);
void capkit_sleep_ms(int64_t ms);

/* Boards: one record per board node, shared through a process-wide
 * registry keyed by the node's name. */
CapkitBoard *capkit_board_open_index(int index);
CapkitBoard *capkit_board_open_name(const char *device_name);
int capkit_board_enumerate(CapkitBoard **boards, int count);
int capkit_board_count(void);
CapkitBoard *capkit_board_retain(CapkitBoard *board);
void capkit_board_release(CapkitBoard *board);
CapkitNode *capkit_board_get_node(CapkitBoard *board);
const char *capkit_board_get_serial(CapkitBoard *board);
const char *capkit_board_get_product_name(CapkitBoard *board);
const char *capkit_board_get_bus_name(CapkitBoard *board);
uint32_t capkit_board_get_type(CapkitBoard *board);
uint32_t capkit_board_get_hash(CapkitBoard *board);
int capkit_board_audio_count(CapkitBoard *board);
int capkit_board_video_count(CapkitBoard *board);
bool capkit_board_same(CapkitBoard *a, CapkitBoard *b);
bool capkit_board_ioctl(CapkitBoard *board, unsigned long request, void *record);
bool capkit_board_get_status(CapkitBoard *board, uint32_t *status);
CapkitGrabber *capkit_board_open_audio_grabber(CapkitBoard *board, int index);
CapkitGrabber *capkit_board_open_video_grabber(CapkitBoard *board, int index);

/* Local grabber handles. capkit_local_open_node takes the node over on
 * success only; the other opens close their node when no handle results. */
CapkitGrabber *capkit_local_open_node(CapkitNode *node);
CapkitGrabber *capkit_local_open_first(void);
CapkitGrabber *capkit_local_open_serial(const char *serial);
CapkitGrabber *capkit_local_open_path(const char *path);
CapkitGrabber *capkit_local_open_index(int index);
int capkit_local_count(void);
int capkit_local_enumerate(CapkitGrabber **grabbers, int count);
CapkitNode *capkit_local_get_node(CapkitGrabber *grabber);
int capkit_local_get_fd(CapkitGrabber *grabber);
/* The model name of a product type (1 to 31), "Unknown" for others. */
const char *capkit_product_type_name(uint32_t product_type);

/* h = h x 31 + byte over the text (bytes as signed char); 0 for null. */
uint32_t capkit_string_hash(const char *text);
/* Copies text without leading and trailing white space into out (32 bytes);
 * false, with out empty, when more than 31 characters remain. */
bool capkit_trim_name(const char *text, char out[32]);

/* EDID bytes as text: "EDID BYTES:", a column header and a rule, then rows
 * of 16 bytes as " %02X". Up to 128 bytes fill 8 rows with 2-digit row
 * offsets, 129 to 256 fill 16 rows with 4-digit ones; positions beyond the
 * count print FF. More than 256 bytes write nothing and answer true. The
 * write function answers -1 on failure, which makes the call answer false. */
typedef int (*CapkitTextWriteFunc)(const char *text, void *sink);
bool capkit_edid_write_text(void *sink, CapkitTextWriteFunc write, const uint8_t *bytes, uint32_t count);
bool capkit_edid_write_text_128(void *sink, CapkitTextWriteFunc write, const uint8_t *bytes);
bool capkit_edid_print(FILE *file, const uint8_t *bytes, uint32_t count);
bool capkit_edid_print_128(FILE *file, const uint8_t *bytes);
/* Reads a whole seekable file back into bytes (room for 256): 128 or 256,
 * or 0 when the file is not one of the layouts. last_layout 1 accepts only
 * 128 bytes with 2-digit offsets, 3 also both 4-digit layouts. bytes is
 * left alone on failure. */
int capkit_edid_read_text(FILE *file, uint8_t *bytes, int last_layout);
bool capkit_edid_read_text_128(FILE *file, uint8_t *bytes);
int capkit_edid_read_text_any(FILE *file, uint8_t *bytes);

/* Row row of a width x height image in a grab format into width RGB24
 * pixels; false for compressed or unknown formats, a row outside the image
 * and, for the 4:2:0 formats, the last row of an odd height (no chroma row).
 * The YUV formats go by pixel pairs: an odd width leaves the last pixel
 * unwritten. */
bool capkit_convert_row_to_rgb24(uint8_t *dst, const uint8_t *image, uint32_t format, int32_t row, int32_t width,
                                 int32_t height);
/* The YUV row converters, each with a twin writing blue, green, red. */
void capkit_convert_yuy2_row_to_rgb24(uint8_t *dst, const uint8_t *src, int32_t width);
void capkit_convert_yuy2_row_to_bgr24(uint8_t *dst, const uint8_t *src, int32_t width);
void capkit_convert_2vuy_row_to_rgb24(uint8_t *dst, const uint8_t *src, int32_t width);
void capkit_convert_2vuy_row_to_bgr24(uint8_t *dst, const uint8_t *src, int32_t width);
void capkit_convert_yuv420_row_to_rgb24(uint8_t *dst, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                                        int32_t width);
void capkit_convert_yuv420_row_to_bgr24(uint8_t *dst, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                                        int32_t width);
void capkit_convert_nv12_row_to_rgb24(uint8_t *dst, const uint8_t *y, const uint8_t *uv, int32_t width);
void capkit_convert_nv12_row_to_bgr24(uint8_t *dst, const uint8_t *y, const uint8_t *uv, int32_t width);

/* Model names by product id (0 to 43); other ids answer fallback. */
#define CAPKIT_PRODUCT_ID_COUNT 44
const char *capkit_product_id_name(uint32_t product_id, const char *fallback);
/* The product id of a model code by its leading letters (any case); 0 for
 * letters of no known model. */
uint32_t capkit_model_code_product_id(const char *model_code);

#ifdef __cplusplus
}
#endif

#endif /* CAPKIT_H */
