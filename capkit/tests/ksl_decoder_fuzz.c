/* libFuzzer target of the compressed stream decoder: up to three frames
 * back to back through one context (so the previous image carries over),
 * into an output chosen by the first byte, by both decode forms. Unless
 * the first byte says otherwise, each frame's image is made small (sizes
 * from its own header bytes), so packets are decoded rather than refused. */
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ksl_decoder.h"
#include "kslcom.h"

/* The image library's hooks: log dropped, heap memory. */
int kslcom_log_enabled(int level)
{
    (void)level;
    return 0;
}

int kslcom_log_va(int level, const char *format, va_list args)
{
    (void)level;
    (void)format;
    (void)args;
    return 0;
}

int kslcom_log(int level, const char *format, ...)
{
    (void)level;
    (void)format;
    return 0;
}

void kslcom_dump(int level, const void *data, int length)
{
    (void)level;
    (void)data;
    (void)length;
}

void *kslcom_malloc(size_t size)
{
    return malloc(size ? size : 1);
}

void kslcom_free(void *ptr)
{
    free(ptr);
}

/* Images above this get a small buffer instead, which the decoder refuses. */
#define OUTPUT_MAX (1u << 20)

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint32_t outputs[] = {0,           KSLCOM_YUY2,  KSLCOM_YV12,  KSLCOM_2VUY, KSLCOM_Y8,
                                       KSLCOM_I420, KSLCOM_RGB24, KSLCOM_BGR24, KSLCOM_ARGB32};
    if (size < 1)
        return 0;
    uint8_t choice = data[0];
    data++;
    size--;
    KslDecoder *d = ksl_decoder_create();
    if (!d)
        return 0;
    uint8_t *copy = malloc(size ? size : 1);
    if (!copy) {
        ksl_decoder_destroy(d);
        return 0;
    }
    memcpy(copy, data, size);
    data = copy;
    for (int i = 0; i < 3 && size >= KSL_HEADER_SIZE; i++) {
        if (!(choice & 0x40)) {
            uint8_t *h = (uint8_t *)data;
            h[12] %= 97; /* region width, height: a few packets' worth */
            h[13] = h[14] = h[15] = 0;
            h[16] %= 41;
            h[17] = h[18] = h[19] = 0;
        }
        uint32_t output = outputs[choice % (sizeof(outputs) / sizeof(outputs[0]))];
        if (output)
            ksl_decoder_set_output_format(d, data, output);
        uint32_t n = ksl_decoder_output_size(d, data);
        size_t capacity = n <= OUTPUT_MAX ? n : 64;
        uint8_t *out = malloc(capacity ? capacity : 1);
        if (!out)
            break;
        int64_t used;
        if (choice & 0x80)
            used = ksl_decoder_decode_onto(d, data, size, data, size, out, capacity);
        else
            used = ksl_decoder_decode(d, data, size, out, capacity);
        free(out);
        if (used <= 0)
            break;
        data += used;
        size -= (size_t)used;
    }
    free(copy);
    ksl_decoder_destroy(d);
    return 0;
}
