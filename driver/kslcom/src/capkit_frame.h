/* The grabbed-frame header of the SDK as the frame-record rotations see it.
 * Its layout is fixed by the kernel's extended grab record, so the SDK's own
 * struct CapkitFrame begins exactly like this. */
#ifndef KSLCOM_CAPKIT_FRAME_H
#define KSLCOM_CAPKIT_FRAME_H

#include "kslcom.h"

struct CapkitFrame {
    uint8_t *data;
    uint32_t size;
    uint32_t format;
    struct {
        int32_t x, y, width, height;
    } crop;
    struct {
        int32_t width, height, rate;
    } mode;
    uint32_t length;
    int32_t status;
};

#ifdef __cplusplus
#define KSLCOM_STATIC_ASSERT static_assert
#else
#define KSLCOM_STATIC_ASSERT _Static_assert
#endif
KSLCOM_STATIC_ASSERT(__builtin_offsetof(struct CapkitFrame, format) == 12, "frame header layout");
KSLCOM_STATIC_ASSERT(__builtin_offsetof(struct CapkitFrame, crop) == 16, "frame header layout");
KSLCOM_STATIC_ASSERT(__builtin_offsetof(struct CapkitFrame, mode) == 32, "frame header layout");
KSLCOM_STATIC_ASSERT(__builtin_offsetof(struct CapkitFrame, length) == 44, "frame header layout");
KSLCOM_STATIC_ASSERT(__builtin_offsetof(struct CapkitFrame, status) == 48, "frame header layout");

#endif /* KSLCOM_CAPKIT_FRAME_H */
