/* MD5 (RFC 1321) behind the library's digest table. For the network
 * grabber's login digest only: MD5 is broken for anything secret. */
#ifndef CLIB_MD5_H
#define CLIB_MD5_H

#include "clib/defs.h"

CLIB_BEGIN_DECLS

typedef struct DigestOps {
    const char *name;
    int length;
    void (*init)(void *context);
    void (*update)(void *context, const void *bytes, size_t length);
    void (*final)(void *context, uint8_t *digest);
    void (*free)(void *context);
} DigestOps;

typedef struct Md5Context {
    const DigestOps *ops;
    uint64_t length; /* bytes hashed so far */
    uint32_t state[4];
    uint8_t block[64];
} Md5Context;

#define MD5_DIGEST_LENGTH 16

void md5_digest(const void *bytes, size_t length, uint8_t digest[MD5_DIGEST_LENGTH]);
const DigestOps *md5_init(Md5Context *context);
Md5Context *md5_new(void);
void md5_update(Md5Context *context, const void *bytes, size_t length);
void md5_final(Md5Context *context, uint8_t digest[MD5_DIGEST_LENGTH]);
void md5_delete(Md5Context *context);

CLIB_END_DECLS

#endif
