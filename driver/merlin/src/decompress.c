/* Decompressors of FPGA image segments: stored bytes, run-length coding
 * (two equal bytes in a row are followed by a count of further copies)
 * and zlib. Each hands out its output in steps of the caller's size. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/string.h>
#include <linux/zlib.h>
#include <merlin/fpga.h>

/* Turns a segment held in memory into plain bytes that the caller pulls piece by piece.
   decompress_alloc picks the decoder by kind and fills the shared base with its functions;
   decompress_next and decompress_free go through those pointers, and each decoder finds its own
   state around the base. The input is read in place, not copied, so it must stay valid until the
   last call to decompress_next. Every call resumes where the previous one stopped. */
struct plain_decompressor {
    struct decompressor base;
    const u8 *in;
    u32 left;
};

/* The whole coding state lives here, so a pair, its count or a run may be split between two output
   buffers. */
struct rle_decompressor {
    struct decompressor base;
    const u8 *in;
    const u8 *end;
    u8 last;
    int state; /* 0 after a count, 1 after a byte, 2 after a pair */
    u32 pending;
};

struct zlib_decompressor {
    struct decompressor base;
    z_stream stream;
};

static void plain_free(struct decompressor *d)
{
    /* Serves the RLE decoder too: base is the first member of both structs, so this pointer is the
       one kzalloc returned. */
    kfree(d);
}

static int plain_next(struct decompressor *d, u8 *out, u32 capacity)
{
    struct plain_decompressor *p = container_of(d, struct plain_decompressor, base);
    u32 n = min(p->left, capacity);
    memcpy(out, p->in, n);
    p->in += n;
    p->left -= n;
    return (int)n;
}

static int rle_next(struct decompressor *d, u8 *out, u32 capacity)
{
    struct rle_decompressor *r = container_of(d, struct rle_decompressor, base);
    u32 produced = 0;

    while (produced < capacity) {
        u8 b;
        /* Copies still owed come before the check for the end of input, or a run coded by the last
           byte would be lost. */
        if (r->pending) {
            out[produced++] = r->last;
            r->pending--;
            continue;
        }
        if (r->in >= r->end)
            break;
        b = *r->in++;
        switch (r->state) {
        case 0:
            out[produced++] = b;
            r->last = b;
            r->state = 1;
            break;
        case 1:
            out[produced++] = b;
            if (b == r->last)
                r->state = 2;
            else
                r->last = b;
            break;
        default:
            /* The count itself is not output. Input 41 41 03 42 gives five times 41, then 42; a
               count of 0 leaves just the pair. State 0 makes the next byte start afresh, even if
               it equals the last one. */
            r->pending = b;
            r->state = 0;
            break;
        }
    }
    return (int)produced;
}

static int zlib_next(struct decompressor *d, u8 *out, u32 capacity)
{
    struct zlib_decompressor *z = container_of(d, struct zlib_decompressor, base);
    int rc = Z_OK;

    z->stream.next_out = out;
    z->stream.avail_out = capacity;
    while (z->stream.avail_in && z->stream.avail_out && rc == Z_OK)
        rc = zlib_inflate(&z->stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END)
        return -EFAULT;
    return (int)(capacity - z->stream.avail_out);
}

static void zlib_free(struct decompressor *d)
{
    struct zlib_decompressor *z = container_of(d, struct zlib_decompressor, base);
    /* The inflate state lies in the workspace, so it is ended before that memory goes. */
    zlib_inflateEnd(&z->stream);
    vfree(z->stream.workspace);
    kfree(z);
}

struct decompressor *decompress_alloc(u32 kind, const void *data, u32 size)
{
    switch (kind) {
    case FPGA_COMPRESSION_NONE: {
        struct plain_decompressor *p = kzalloc(sizeof(*p), GFP_KERNEL);
        if (!p)
            return NULL;
        p->base.name = "uncompressed";
        p->base.next = plain_next;
        p->base.free = plain_free;
        p->in = data;
        p->left = size;
        return &p->base;
    }
    case FPGA_COMPRESSION_RLE: {
        struct rle_decompressor *r = kzalloc(sizeof(*r), GFP_KERNEL);
        if (!r)
            return NULL;
        r->base.name = "RLE";
        r->base.next = rle_next;
        r->base.free = plain_free;
        r->in = data;
        r->end = r->in + size;
        return &r->base;
    }
    case FPGA_COMPRESSION_ZLIB: {
        struct zlib_decompressor *z = kzalloc(sizeof(*z), GFP_KERNEL);
        if (!z)
            return NULL;
        /* The kernel's zlib allocates nothing itself; the caller supplies its working memory,
           which need not be physically contiguous. */
        z->stream.workspace = vmalloc((unsigned long)zlib_inflate_workspacesize());
        if (!z->stream.workspace) {
            kfree(z);
            return NULL;
        }
        if (zlib_inflateInit2(&z->stream, MAX_WBITS) != Z_OK) {
            vfree(z->stream.workspace);
            kfree(z);
            return NULL;
        }
        z->stream.next_in = data;
        z->stream.avail_in = size;
        z->base.name = "ZLIB";
        z->base.next = zlib_next;
        z->base.free = zlib_free;
        return &z->base;
    }
    }
    return NULL;
}

int decompress_next(struct decompressor *d, u8 *out, u32 capacity)
{
    return d->next(d, out, capacity);
}

void decompress_free(struct decompressor *d)
{
    /* NULL is accepted here only; decompress_next and decompress_name need a live decompressor. */
    if (d)
        d->free(d);
}

const char *decompress_name(const struct decompressor *d)
{
    return d->name;
}
