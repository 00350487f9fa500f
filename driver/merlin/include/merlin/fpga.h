/* The card's FPGA: register access methods of the card family, an
 * optional FPGA scaler, the model's configuration image and the clock
 * rate; locked register access; the image records, their download
 * through the board io and the decompressors that unpack them. */
#ifndef MERLIN_FPGA_H
#define MERLIN_FPGA_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct board;
struct grab_io;
struct fpga;
struct fpga_scaler;
struct vgrabber;
struct vga_params;

struct fpga_access_type {
    int (*readb)(struct fpga *fpga, struct board *board, u32 reg);
    int (*read)(struct fpga *fpga, struct board *board, u32 reg, u8 *buffer, u32 count);
    int (*writeb)(struct fpga *fpga, struct board *board, u32 reg, u8 value);
    int (*write)(struct fpga *fpga, struct board *board, u32 reg, const u8 *buffer, u32 count);
};

struct fpga_access {
    const struct fpga_access_type *type;
    void (*free)(struct fpga_access *access);
};

/* A mode as the FPGA's scaler sees it; the 4K scaler may reduce it. */
struct fpga_scaler_mode {
    s32 width;
    s32 height;
    s32 frequency;
};

struct fpga_scaler_type {
    int (*adjust_mode)(struct fpga_scaler *scaler, struct vgrabber *grabber, struct fpga_scaler_mode *mode);
    void (*update_params)(struct fpga_scaler *scaler, struct vgrabber *grabber, u32 flags, struct vga_params *params);
    int (*io_setparameters)(struct fpga_scaler *scaler, struct board *board, const void *record);
};

struct fpga_scaler {
    const struct fpga_scaler_type *type;
    void (*free)(struct fpga_scaler *scaler);
};

#define FPGA_COMPRESSION_NONE 0
#define FPGA_COMPRESSION_RLE 1
#define FPGA_COMPRESSION_ZLIB 2

struct fpga_firmware_seg {
    u32 bits;
    u32 reserved;
    const u8 *data;
    u32 stored_size;
    u32 compression;
};

struct fpga_firmware {
    struct fpga_firmware_seg *segments;
    u32 segment_count;
    u32 bits_per_byte;
    u32 image_size;
};

struct fpga {
    struct fpga_access *access;
    struct fpga_scaler *scaler;
    void (*free)(struct fpga *fpga);
    const struct fpga_firmware *firmware;
    u32 clock_hz;
    u32 loaded;
};

#define FPGA_CLOCK_HZ 33333333u

/* The card models' images (one zlib segment each). */
extern const struct fpga_firmware fpga_firmware_merlin;
extern const struct fpga_firmware fpga_firmware_harrier;
extern const struct fpga_firmware fpga_firmware_harrier2;
extern const struct fpga_firmware fpga_firmware_lanner;
extern const struct fpga_firmware fpga_firmware_saker;
extern const struct fpga_firmware fpga_firmware_kite;

struct fpga *fpga_default_create2(const struct fpga_firmware *firmware, u32 clock_hz, struct fpga_access *access,
                                  struct fpga_scaler *scaler);
struct fpga *fpga_default_create(const struct fpga_firmware *firmware, u32 clock_hz, struct fpga_access *access);
struct fpga_access *fpga_access_simple_create(const struct fpga_access_type *type);
struct fpga_scaler *fpga_scaler_simple_create(const struct fpga_scaler_type *type);
void fpga_delete(struct fpga *fpga);

/* Under the board's hardware-access lock; -EINVAL without a board, an
 * FPGA or its access methods, -ENODEV for an unusable board. */
int fpga_readb(struct board *board, u32 reg);
int fpga_read(struct board *board, u32 reg, u8 *buffer, u32 count);
int fpga_writeb(struct board *board, u32 reg, u8 value);
int fpga_write(struct board *board, u32 reg, const u8 *buffer, u32 count);

/* The board FPGA's scaler, when it has one: 1 when the mode was reduced,
 * else 0; the update tells it the adjustment's result. */
int fpga_scaler_adjust_mode(struct board *board, struct vgrabber *grabber, struct fpga_scaler_mode *mode);
void fpga_scaler_update_params(struct board *board, struct vgrabber *grabber, u32 flags, struct vga_params *params);
/* Programs the scaler from the parameters' bytes 14 on: the last register
 * write's result, 0 without a scaler. */
int fpga_scaler_io_setparameters(struct board *board, const void *record);

int kslcom_fpga_download(struct board *board, const struct fpga_firmware *image);
int kslcom_grab_io_fpga_download(struct grab_io *io, const struct fpga_firmware *image);
void fpga_firmware_free(struct fpga_firmware *image);
struct fpga_firmware *fpga_firmware_alloc(const void *data, u32 size, u32 kind);

struct decompressor {
    const char *name;
    int (*next)(struct decompressor *d, u8 *out, u32 capacity);
    void (*free)(struct decompressor *d);
};

struct decompressor *decompress_alloc(u32 kind, const void *data, u32 size);
int decompress_next(struct decompressor *d, u8 *out, u32 capacity);
void decompress_free(struct decompressor *d);
const char *decompress_name(const struct decompressor *d);

#ifdef __cplusplus
}
#endif

#endif
