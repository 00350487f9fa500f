/* Inflate with the system zlib inside a caller-supplied workspace: zlib's
 * allocations come out of the workspace, so nothing is allocated while a
 * stream runs, as with the kernel's inflate. */
#include "host.h"

#include <stddef.h>
#include <string.h>
#include <zlib.h>

/* Runs zlib inflate streams whose state and allocations live in one block of memory supplied by
   the caller. host_zlib_init comes first, since it points zlib's allocator at that block; each
   inflate call then carries the caller's pointers and counts into the z_stream and the progress
   back out. A reset keeps the stream's allocations for another run, while a new init starts the
   heap from empty. */
#define HEAP_BYTES (64 * 1024)

struct workspace {
    z_stream zs;
    size_t used;
    unsigned char heap[HEAP_BYTES];
};

unsigned long host_zlib_workspace_size(void)
{
    return sizeof(struct workspace);
}

static voidpf ws_alloc(voidpf opaque, uInt items, uInt size)
{
    struct workspace *ws = opaque;
    /* Rounds each request up so that offsets in heap stay multiples of 16: 5 items of 5 bytes take
       32. The cast makes the product a size_t rather than an unsigned int. */
    size_t n = ((size_t)items * size + 15) & ~(size_t)15;
    if (ws->used + n > HEAP_BYTES)
        return Z_NULL;
    void *p = ws->heap + ws->used;
    ws->used += n;
    return p;
}

/* Single blocks are not given back; the space is reclaimed when host_zlib_init sets used to 0. */
static void ws_free(voidpf opaque, voidpf address)
{
}

int host_zlib_init(void *workspace, int window_bits)
{
    struct workspace *ws = workspace;
    memset(&ws->zs, 0, sizeof ws->zs);
    ws->used = 0;
    ws->zs.zalloc = ws_alloc;
    ws->zs.zfree = ws_free;
    ws->zs.opaque = ws;
    return inflateInit2(&ws->zs, window_bits);
}

/* The kernel numbers its flush modes differently. */
static int flush_mode(int kernel_flush)
{
    switch (kernel_flush) {
    case 0:
        return Z_NO_FLUSH;
    case 1:
        return Z_PARTIAL_FLUSH;
    case 2: /* packet flush */
    case 3:
        return Z_SYNC_FLUSH;
    case 4:
        return Z_FULL_FLUSH;
    case 5:
        return Z_FINISH;
    default:
        return Z_BLOCK;
    }
}

int host_zlib_inflate(void *workspace, const unsigned char **next_in, unsigned long *avail_in,
                      unsigned char **next_out, unsigned long *avail_out, int flush, unsigned long *total_in,
                      unsigned long *total_out, unsigned long *adler)
{
    struct workspace *ws = workspace;
    /* zlib counts in unsigned int and the caller in unsigned long, so one call takes at most 1 GiB
       each way; the rest stays in *avail_in and *avail_out for another call. */
    unsigned in_chunk = *avail_in > 0x40000000UL ? 0x40000000U : (unsigned)*avail_in;
    unsigned out_chunk = *avail_out > 0x40000000UL ? 0x40000000U : (unsigned)*avail_out;
    ws->zs.next_in = (Bytef *)*next_in;
    ws->zs.avail_in = in_chunk;
    ws->zs.next_out = *next_out;
    ws->zs.avail_out = out_chunk;
    int rc = inflate(&ws->zs, flush_mode(flush));
    unsigned long used_in = in_chunk - ws->zs.avail_in;
    unsigned long made = out_chunk - ws->zs.avail_out;
    *next_in += used_in;
    *avail_in -= used_in;
    *next_out += made;
    *avail_out -= made;
    *total_in += used_in;
    *total_out += made;
    *adler = ws->zs.adler;
    return rc;
}

void host_zlib_end(void *workspace)
{
    struct workspace *ws = workspace;
    inflateEnd(&ws->zs);
}

int host_zlib_reset(void *workspace)
{
    struct workspace *ws = workspace;
    return inflateReset(&ws->zs);
}
