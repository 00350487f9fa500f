/* The kernel's inflate interface: the caller supplies the workspace, whose
 * size zlib_inflate_workspacesize() gives; no allocation happens inside.
 * ksim inflates with the system zlib inside that workspace. */
#ifndef _LINUX_ZLIB_H
#define _LINUX_ZLIB_H

#include <linux/types.h>

typedef unsigned char Byte;
typedef unsigned int uInt;
typedef unsigned long uLong;
typedef void *voidp;

struct internal_state;

/* The layout is the kernel's, with a workspace pointer in place of the allocator hooks in the
   system zlib's own z_stream, so the two structs are not interchangeable. */
typedef struct z_stream_s {
    /* Input and output positions move forward with each call and the avail counts fall to match;
       refill or drain them between calls. */
    const Byte *next_in;
    uLong avail_in;
    uLong total_in;
    Byte *next_out;
    uLong avail_out;
    uLong total_out;
    char *msg;
    struct internal_state *state;
    /* Set this before zlib_inflateInit2() and keep the memory until the stream is finished with. */
    void *workspace;
    int data_type;
    uLong adler;
    uLong reserved;
} z_stream;

typedef z_stream *z_streamp;

#define Z_NO_FLUSH 0
#define Z_PARTIAL_FLUSH 1
#define Z_PACKET_FLUSH 2
#define Z_SYNC_FLUSH 3
#define Z_FULL_FLUSH 4
#define Z_FINISH 5
#define Z_BLOCK 6

/* Zero and positive results are normal outcomes and negative ones are errors. Z_BUF_ERROR means
   that no progress was possible, which more input or output space can cure. */
#define Z_OK 0
#define Z_STREAM_END 1
#define Z_NEED_DICT 2
#define Z_ERRNO (-1)
#define Z_STREAM_ERROR (-2)
#define Z_DATA_ERROR (-3)
#define Z_MEM_ERROR (-4)
#define Z_BUF_ERROR (-5)
#define Z_VERSION_ERROR (-6)

#define Z_DEFLATED 8
#define MAX_WBITS 15
#define MAX_MEM_LEVEL 8
#define DEF_WBITS MAX_WBITS

int zlib_inflate_workspacesize(void);
/* A negative windowBits selects raw deflate data with no zlib header or checksum. */
int zlib_inflateInit2(z_streamp strm, int windowBits);
int zlib_inflate(z_streamp strm, int flush);
int zlib_inflateEnd(z_streamp strm);
int zlib_inflateReset(z_streamp strm);
#define zlib_inflateInit(strm) zlib_inflateInit2((strm), DEF_WBITS)

#endif
