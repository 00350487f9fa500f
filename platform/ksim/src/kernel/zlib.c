/* The kernel's inflate interface over the system zlib, which runs inside
 * the caller's workspace. */
#include <linux/zlib.h>
#include "internal.h"

/* Gives kernel code zlib decompression by passing the work to host_zlib functions that keep their
   state in the caller's workspace. The state pointer marks a stream as ready: a successful
   zlib_inflateInit2 sets it and zlib_inflateEnd clears it. While it is null, inflating, resetting
   and ending return Z_STREAM_ERROR. */
int zlib_inflate_workspacesize(void)
{
    return (int)host_zlib_workspace_size();
}
EXPORT_SYMBOL(zlib_inflate_workspacesize);

int zlib_inflateInit2(z_streamp strm, int windowBits)
{
    if (!strm || !strm->workspace)
        return Z_STREAM_ERROR;
    strm->msg = NULL;
    strm->total_in = strm->total_out = 0;
    int rc = host_zlib_init(strm->workspace, windowBits);
    /* A failed init leaves state NULL, so a later inflate, reset or end is refused before it
       touches the workspace. */
    strm->state = rc == Z_OK ? (struct internal_state *)strm->workspace : NULL;
    return rc;
}
EXPORT_SYMBOL(zlib_inflateInit2);

int zlib_inflate(z_streamp strm, int flush)
{
    if (!strm || !strm->state)
        return Z_STREAM_ERROR;
    return host_zlib_inflate(strm->workspace, &strm->next_in, &strm->avail_in, &strm->next_out, &strm->avail_out,
                             flush, &strm->total_in, &strm->total_out, &strm->adler);
}
EXPORT_SYMBOL(zlib_inflate);

int zlib_inflateEnd(z_streamp strm)
{
    if (!strm || !strm->state)
        return Z_STREAM_ERROR;
    host_zlib_end(strm->workspace);
    strm->state = NULL;
    return Z_OK;
}
EXPORT_SYMBOL(zlib_inflateEnd);

int zlib_inflateReset(z_streamp strm)
{
    if (!strm || !strm->state)
        return Z_STREAM_ERROR;
    strm->total_in = strm->total_out = 0;
    strm->msg = NULL;
    return host_zlib_reset(strm->workspace);
}
EXPORT_SYMBOL(zlib_inflateReset);
