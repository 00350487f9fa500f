/* Strict parsing: the whole text must be one value, blanks around it allowed.
 * The out value is written only on success and may be null. */
#ifndef CLIB_PARSE_H
#define CLIB_PARSE_H

#include "clib/defs.h"

CLIB_BEGIN_DECLS

bool parse_long(const char *text, long *value, int base);
bool parse_i8(const char *text, int8_t *value, int base);
bool parse_i16(const char *text, int16_t *value, int base);
bool parse_i32(const char *text, int32_t *value, int base);
bool parse_ulong(const char *text, unsigned long *value, int base);
bool parse_u8(const char *text, uint8_t *value, int base);
bool parse_u16(const char *text, uint16_t *value, int base);
bool parse_u32(const char *text, uint32_t *value, int base);
bool parse_llong(const char *text, long long *value, int base);
bool parse_ullong(const char *text, unsigned long long *value, int base);
/* Texts naming infinity or not-a-number are accepted; overflow is not. */
bool parse_double(const char *text, double *value);
bool parse_float(const char *text, float *value);
/* "true" or "false" in any case. */
bool parse_bool(const char *text, bool *value);

CLIB_END_DECLS

#endif
