// Arithmetic on wall-clock microsecond timestamps that cannot overflow, for
// times taken from streams (any 64-bit value a hostile source sends).
#pragma once

#include <cstdint>

// Times beyond 2^62 microseconds either way (about 146,000 years) are no
// capture time; refusing them keeps every difference of two accepted times,
// and of an accepted time and the clock, representable.
constexpr int64_t timestamp_limit_us = int64_t(1) << 62;

inline bool timestamp_usable(int64_t t)
{
    return t > -timestamp_limit_us && t < timestamp_limit_us;
}

// base + plus - minus, or false when the result is no usable time.
inline bool combine_timestamp(int64_t base, int64_t plus, int64_t minus, int64_t* out)
{
    const __int128 r = __int128(base) + plus - minus;
    if (r <= -timestamp_limit_us || r >= timestamp_limit_us)
        return false;
    *out = int64_t(r);
    return true;
}

// a - b, held within +-INT64_MAX: for distances that are only compared (its
// absolute value is then representable too).
inline int64_t timestamp_distance(int64_t a, int64_t b)
{
    const __int128 r = __int128(a) - b;
    if (r > INT64_MAX)
        return INT64_MAX;
    if (r < -INT64_MAX)
        return -INT64_MAX;
    return int64_t(r);
}
