/* The "zip" kind of Stream: deflates what is written and inflates what is
 * read, over another Stream. With ZIP_GZIP_HEADER both directions carry a
 * fixed 10-byte gzip header (1f 8b 08 00 00000000 00 03) and then the
 * compressed data; no gzip trailer is written, and none is checked. */
#ifndef CLIB_ZIPSTREAM_H
#define CLIB_ZIPSTREAM_H

#include "clib/stream.h"

CLIB_BEGIN_DECLS

/* Options. */
#define ZIP_READ 1        /* reads inflate */
#define ZIP_WRITE 2       /* writes deflate */
#define ZIP_RAW 4         /* raw deflate: no zlib header and trailer */
#define ZIP_GZIP_HEADER 8 /* the 10-byte gzip header before the data */

/* An attached Stream named "zip"; closing it deletes the wrapped Stream,
 * detaching it finishes the output and leaves the wrapped Stream open.
 * level: zlib's 0..9, -1 for its default. */
Stream *stream_open_zip_level(Stream *stream, int options, int level);
Stream *stream_open_zip(Stream *stream, int options);
/* Ends the compressed data; later writes fail. The result is the flush's. */
bool stream_zip_finish(Stream *stream);

CLIB_END_DECLS

#endif
