/* Shared by the Stream kinds. */
#ifndef CLIB_SRC_STREAM_KIND_H
#define CLIB_SRC_STREAM_KIND_H

#include "clib/stream.h"

/* A zero-filled kind record of size bytes with its common part initialised,
 * or null. */
Stream *stream_new_record(size_t size, const char *name, bool attached, const StreamOps *ops);

#endif
