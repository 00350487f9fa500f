/* The whole portable utility library. */
#ifndef CLIB_CLIB_H
#define CLIB_CLIB_H

#include "clib/buffer.h"
#include "clib/file.h"
#include "clib/hash.h"
#include "clib/iterator.h"
#include "clib/md5.h"
#include "clib/mem.h"
#include "clib/parse.h"
#include "clib/queue.h"
#include "clib/random.h"
#include "clib/socket.h"
#include "clib/str.h"
#include "clib/strbuf.h"
#include "clib/stream.h"
#include "clib/thread.h"
#include "clib/utf8.h"
#include "clib/util.h"
#include "clib/vector.h"
#include "clib/wkq.h"
#include "clib/zipstream.h"

#endif
