/*
 * Draws an overlay with per-pixel alpha onto a destination image in place, for planar YUV 4:2:0
 * and for packed four-byte pixels, and derives an alpha plane from a key colour. The overlay may
 * hang over any edge: visibleSpan() turns a position into the range of overlay indices to visit,
 * and the blending loops run over that range. SSE2 code takes whole blocks where available and
 * scalar loops take the rest, both with the same rounding. Blending leaves the destination's own
 * alpha as it was.
 */
#include <mmffmpeg/blend.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mmffmpeg {

namespace {

// (d (255 - a) + s a) / 255, rounded: a = 0 keeps d, a = 255 gives s.
inline uint8_t blendRule(int d, int s, int a)
{
    // Adding 128 and then taking * 257 >> 16 stands in for a rounded division by 255. With d =
    // 100, s = 200, a = 128 the sum is 38300, and (38428 * 257) >> 16 is 150.
    return uint8_t(((d * (255 - a) + s * a + 128) * 257) >> 16);
}

// Overlay indices [first, end) that land inside a destination of `dstSize`
// when the overlay starts at `position`; 64-bit so no position overflows.
struct Span {
    int first = 0;
    int end = 0;
    int count() const { return end - first; }
};

Span visibleSpan(int64_t position, int64_t srcSize, int64_t dstSize)
{
    if (srcSize <= 0 || dstSize <= 0)
        return Span();
    // A position of -3 skips three overlay samples; with 10 of them and a destination of 5 the
    // span is 3 to 8, landing on 0 to 4.
    int64_t first = std::max<int64_t>(0, -position);
    int64_t end = std::min<int64_t>(srcSize, dstSize - position);
    if (end <= first)
        return Span();
    return Span{int(first), int(end)};
}

// Rounds towards minus infinity (-3 gives -2).
inline int64_t floorHalf(int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }
// An odd size keeps its half-covered last chroma sample: 5 gives 3. Called with positive sizes
// only.
inline int64_t ceilHalf(int64_t v) { return (v + 1) / 2; }

// Alpha of overlay chroma sample c from the 2x2 block of alpha rows a0 (2r)
// and a1 (2r + 1); the last row and column of the chroma grid use only the
// samples on row 2r or column 2c.
inline int chromaAlpha(const uint8_t* a0, const uint8_t* a1, int c, bool lastRow, bool lastColumn)
{
    const int a00 = a0[2 * c];
    if (!lastRow && !lastColumn)
        return (a00 + a0[2 * c + 1] + a1[2 * c] + a1[2 * c + 1]) >> 2;
    // With an odd width the last chroma column has no alpha column 2c + 1. The corner sample
    // weighs three quarters instead: 200 above 100 gives (200 + 150) >> 1 = 175.
    if (!lastRow)
        return (a00 + ((a00 + a1[2 * c]) >> 1)) >> 1;
    // a1 is null in the last row, so only row 2r may be read from here on.
    if (!lastColumn)
        return (a00 + ((a00 + a0[2 * c + 1]) >> 1)) >> 1;
    return a00;
}

#if defined(__SSE2__)

inline bool allEqual(__m128i v, __m128i value)
{
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, value)) == 0xFFFF;
}

// The blend rule on eight 16-bit lanes.
inline __m128i blend8(__m128i d, __m128i s, __m128i a)
{
    const __m128i c255 = _mm_set1_epi16(255);
    // The sum with its rounding term peaks at 255 * 255 + 128 = 65153, so it fits an unsigned
    // 16-bit lane and the low halves of the products are enough.
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(d, _mm_sub_epi16(c255, a)), _mm_mullo_epi16(s, a));
    sum = _mm_add_epi16(sum, _mm_set1_epi16(128));
    // The high half of a product with 257 equals * 257 >> 16, which keeps this in step with
    // blendRule().
    return _mm_mulhi_epu16(sum, _mm_set1_epi16(257));
}

// Sixteen bytes with alphas given as two vectors of eight 16-bit lanes.
inline __m128i blend16(__m128i d, __m128i s, __m128i alphaLow, __m128i alphaHigh)
{
    const __m128i zero = _mm_setzero_si128();
    // Interleaving with zero widens bytes to 16 bits; results stay within 255, so packing them
    // back loses nothing.
    __m128i low = blend8(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(s, zero), alphaLow);
    __m128i high = blend8(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(s, zero), alphaHigh);
    return _mm_packus_epi16(low, high);
}

#endif

void blendLumaRow(uint8_t* d, const uint8_t* s, const uint8_t* a, int n)
{
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i opaque = _mm_set1_epi8(char(0xFF));
    for (; i + 16 <= n; i += 16) {
        __m128i alpha = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        // A transparent block leaves the destination as it is, so the source is not even loaded.
        if (allEqual(alpha, zero))
            continue;
        __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        if (!allEqual(alpha, opaque)) {
            __m128i dest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
            source = blend16(dest, source, _mm_unpacklo_epi8(alpha, zero),
                             _mm_unpackhi_epi8(alpha, zero));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), source);
    }
#endif
    for (; i < n; ++i) {
        const int alpha = a[i];
        if (alpha == 255)
            d[i] = s[i];
        else if (alpha != 0)
            d[i] = blendRule(d[i], s[i], alpha);
    }
}

// How a group of 16 chroma samples is decided on the 32 alphas of row 2r.
enum class Group { Transparent, Opaque, Mixed };

// Reads 32 bytes, so the caller must ensure that many alphas follow.
Group classifyGroup(const uint8_t* alphas)
{
#if defined(__SSE2__)
    __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alphas));
    __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alphas + 16));
    // The OR is zero only if all 32 alphas are 0; the AND below is all ones only if all are 255.
    if (allEqual(_mm_or_si128(first, second), _mm_setzero_si128()))
        return Group::Transparent;
    if (allEqual(_mm_and_si128(first, second), _mm_set1_epi8(char(0xFF))))
        return Group::Opaque;
    return Group::Mixed;
#else
    bool transparent = true, opaque = true;
    for (int i = 0; i < 32; ++i) {
        transparent = transparent && alphas[i] == 0;
        opaque = opaque && alphas[i] == 255;
    }
    return transparent ? Group::Transparent : opaque ? Group::Opaque : Group::Mixed;
#endif
}

// Sixteen chroma samples from overlay column c, none in the last column.
void blendChromaGroup(uint8_t* du, uint8_t* dv, const uint8_t* su, const uint8_t* sv,
                      const uint8_t* a0, const uint8_t* a1, int c, bool lastRow)
{
#if defined(__SSE2__)
    // Each 16-bit lane holds a horizontal pair of alphas: the mask takes the even column, the
    // shift by 8 the odd one.
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    __m128i r0a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a0 + 2 * c));
    __m128i r0b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a0 + 2 * c + 16));
    __m128i evenA = _mm_and_si128(r0a, lowBytes), oddA = _mm_srli_epi16(r0a, 8);
    __m128i evenB = _mm_and_si128(r0b, lowBytes), oddB = _mm_srli_epi16(r0b, 8);
    __m128i alphaLow, alphaHigh;
    if (lastRow) {
        alphaLow = _mm_srli_epi16(
            _mm_add_epi16(evenA, _mm_srli_epi16(_mm_add_epi16(evenA, oddA), 1)), 1);
        alphaHigh = _mm_srli_epi16(
            _mm_add_epi16(evenB, _mm_srli_epi16(_mm_add_epi16(evenB, oddB), 1)), 1);
    } else {
        __m128i r1a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a1 + 2 * c));
        __m128i r1b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a1 + 2 * c + 16));
        // Four alphas add up to at most 1020, well inside a 16-bit lane, before the shift by 2
        // makes the mean.
        alphaLow
            = _mm_add_epi16(_mm_add_epi16(evenA, oddA),
                            _mm_add_epi16(_mm_and_si128(r1a, lowBytes), _mm_srli_epi16(r1a, 8)));
        alphaHigh
            = _mm_add_epi16(_mm_add_epi16(evenB, oddB),
                            _mm_add_epi16(_mm_and_si128(r1b, lowBytes), _mm_srli_epi16(r1b, 8)));
        alphaLow = _mm_srli_epi16(alphaLow, 2);
        alphaHigh = _mm_srli_epi16(alphaHigh, 2);
    }
    // du and dv already point at column c, while su and sv start at overlay column 0 and need c
    // added.
    __m128i u
        = blend16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(du)),
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(su + c)), alphaLow, alphaHigh);
    __m128i v
        = blend16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dv)),
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(sv + c)), alphaLow, alphaHigh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(du), u);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dv), v);
#else
    for (int i = 0; i < 16; ++i) {
        const int alpha = chromaAlpha(a0, a1, c + i, lastRow, false);
        du[i] = blendRule(du[i], su[c + i], alpha);
        dv[i] = blendRule(dv[i], sv[c + i], alpha);
    }
#endif
}

// AlphaByte is the position of alpha in the pixel, 3 or 0; the vector path treats any value but 3
// as 0. The order of the other three bytes does not matter, since they are blended alike.
template <int AlphaByte>
void blendPacked(uint8_t* const dst[4], const int dstLinesize[4], int dstWidth, int dstHeight,
                 const uint8_t* const src[4], const int srcLinesize[4], int srcWidth, int srcHeight,
                 int x, int y)
{
    const Span columns = visibleSpan(x, srcWidth, dstWidth);
    const Span rows = visibleSpan(y, srcHeight, dstHeight);
    if (columns.count() <= 0 || rows.count() <= 0)
        return;
    const int n = columns.count();
    for (int r = rows.first; r < rows.end; ++r) {
        const uint8_t* s = src[0] + ptrdiff_t(r) * srcLinesize[0] + ptrdiff_t(columns.first) * 4;
        // x + columns.first is at least 0: for x = -3 the span starts at 3 and the row is written
        // from column 0. The 64-bit sums cannot overflow.
        uint8_t* d = dst[0] + (int64_t(y) + r) * dstLinesize[0] + (int64_t(x) + columns.first) * 4;
        int i = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        // Lanes are little-endian, so byte 3 of a pixel is the top byte and byte 0 the lowest.
        const __m128i alphaBytes
            = AlphaByte == 3 ? _mm_set1_epi32(int(0xFF000000u)) : _mm_set1_epi32(0xFF);
        for (; i + 4 <= n; i += 4) {
            __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i));
            __m128i alpha = AlphaByte == 3 ? _mm_srli_epi32(source, 24)
                                           : _mm_and_si128(source, _mm_set1_epi32(0xFF));
            if (allEqual(alpha, zero))
                continue;
            __m128i dest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 4 * i));
            __m128i colour = source;
            if (!allEqual(alpha, _mm_set1_epi32(0xFF))) {
                // Spreads each pixel's alpha over four 16-bit lanes, one per byte: the OR fills
                // both halves of a 32-bit lane and the unpacking doubles that lane.
                __m128i pairs = _mm_or_si128(alpha, _mm_slli_epi32(alpha, 16));
                colour = blend16(dest, source, _mm_unpacklo_epi32(pairs, pairs),
                                 _mm_unpackhi_epi32(pairs, pairs));
            }
            __m128i out = _mm_or_si128(_mm_and_si128(alphaBytes, dest),
                                       _mm_andnot_si128(alphaBytes, colour));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), out);
        }
#endif
        for (; i < n; ++i) {
            const uint8_t* sp = s + 4 * i;
            uint8_t* dp = d + 4 * i;
            const int alpha = sp[AlphaByte];
            if (alpha == 0)
                continue;
            for (int b = 0; b < 4; ++b)
                if (b != AlphaByte)
                    dp[b] = alpha == 255 ? sp[b] : blendRule(dp[b], sp[b], alpha);
        }
    }
}

} // namespace

void blend_image_yuva420(uint8_t* const dst[4], const int dstLinesize[4], int dstWidth,
                         int dstHeight, const uint8_t* const src[4], const int srcLinesize[4],
                         int srcWidth, int srcHeight, int x, int y)
{
    const Span columns = visibleSpan(x, srcWidth, dstWidth);
    const Span rows = visibleSpan(y, srcHeight, dstHeight);
    if (columns.count() <= 0 || rows.count() <= 0)
        return;
    for (int r = rows.first; r < rows.end; ++r)
        blendLumaRow(dst[0] + (int64_t(y) + r) * dstLinesize[0] + int64_t(x) + columns.first,
                     src[0] + ptrdiff_t(r) * srcLinesize[0] + columns.first,
                     src[3] + ptrdiff_t(r) * srcLinesize[3] + columns.first, columns.count());

    // The overlay's chroma grid lands at (x / 2, y / 2), rounded down.
    const int64_t cx = floorHalf(x), cy = floorHalf(y);
    const int srcChromaWidth = int(ceilHalf(srcWidth)), srcChromaHeight = int(ceilHalf(srcHeight));
    // The chroma span is worked out on its own grid, not by halving the luma span: x = -3 gives cx
    // = -2, so two chroma columns are cut off.
    const Span chromaColumns = visibleSpan(cx, srcChromaWidth, ceilHalf(dstWidth));
    const Span chromaRows = visibleSpan(cy, srcChromaHeight, ceilHalf(dstHeight));
    for (int r = chromaRows.first; r < chromaRows.end; ++r) {
        const bool lastRow = r == srcChromaHeight - 1;
        const uint8_t* a0 = src[3] + ptrdiff_t(2 * r) * srcLinesize[3];
        // With an odd height there is no alpha row 2r + 1 here, so no pointer to it is formed.
        const uint8_t* a1 = lastRow ? nullptr : a0 + srcLinesize[3];
        const uint8_t* su = src[1] + ptrdiff_t(r) * srcLinesize[1];
        const uint8_t* sv = src[2] + ptrdiff_t(r) * srcLinesize[2];
        // cx may be negative, and du then points before the row; c starts at -cx or later, so
        // writes begin at column 0 or beyond.
        uint8_t* du = dst[1] + (cy + r) * dstLinesize[1] + cx;
        uint8_t* dv = dst[2] + (cy + r) * dstLinesize[2] + cx;
        int c = chromaColumns.first;
        // Whole groups well inside the overlay are decided on the even alpha row alone.
        for (; c + 16 <= chromaColumns.end && c + 17 < srcChromaWidth; c += 16) {
            // The loop bound keeps the group clear of the last overlay column and its 32 alphas
            // inside the row. A chroma width of 18 allows one group, columns 0 to 15, and leaves
            // 16 and 17 to the loop below.
            switch (classifyGroup(a0 + 2 * c)) {
            case Group::Transparent:
                break;
            case Group::Opaque:
                std::memcpy(du + c, su + c, 16);
                std::memcpy(dv + c, sv + c, 16);
                break;
            case Group::Mixed:
                blendChromaGroup(du + c, dv + c, su, sv, a0, a1, c, lastRow);
                break;
            }
        }
        for (; c < chromaColumns.end; ++c) {
            const int alpha = chromaAlpha(a0, a1, c, lastRow, c == srcChromaWidth - 1);
            du[c] = blendRule(du[c], su[c], alpha);
            dv[c] = blendRule(dv[c], sv[c], alpha);
        }
    }
}

void blend_image_rgba(uint8_t* const dst[4], const int dstLinesize[4], int dstWidth, int dstHeight,
                      const uint8_t* const src[4], const int srcLinesize[4], int srcWidth,
                      int srcHeight, int x, int y)
{
    // RGBA carries alpha in the fourth byte, ARGB in the first.
    blendPacked<3>(dst, dstLinesize, dstWidth, dstHeight, src, srcLinesize, srcWidth, srcHeight, x,
                   y);
}

void blend_image_argb(uint8_t* const dst[4], const int dstLinesize[4], int dstWidth, int dstHeight,
                      const uint8_t* const src[4], const int srcLinesize[4], int srcWidth,
                      int srcHeight, int x, int y)
{
    blendPacked<0>(dst, dstLinesize, dstWidth, dstHeight, src, srcLinesize, srcWidth, srcHeight, x,
                   y);
}

// Overwrites alpha from the squared distance between each chroma sample and the key; pixels near
// the key become transparent, and luma is not read.
void chromakey_yuva420p(uint8_t* const planes[4], const int linesizes[4], int width, int height,
                        const uint8_t* key, float similarity, float blend)
{
    // Kept in int range whatever similarity is given (NaN counts as 0).
    double threshold = double(similarity * similarity) * 255.0 * 255.0;
    // Negated so that NaN, for which the comparison is false, enters the branch too.
    if (!(threshold >= 0.0))
        threshold = 0.0;
    // The cap keeps the conversion to int defined. Distances reach at most 2 * 255 * 255 = 130050,
    // so a threshold above that already makes everything transparent.
    const int t = int(std::min(threshold, 1e9));
    const float scale = blend * 255.0f;
    const int keyU = key[0], keyV = key[1];
    for (int r = 0; r < height / 2; ++r) {
        const uint8_t* u = planes[1] + ptrdiff_t(r) * linesizes[1];
        const uint8_t* v = planes[2] + ptrdiff_t(r) * linesizes[2];
        uint8_t* a0 = planes[3] + ptrdiff_t(2 * r) * linesizes[3];
        uint8_t* a1 = a0 + linesizes[3];
        for (int c = 0; c < width / 2; ++c) {
            const int du = u[c] - keyU, dv = v[c] - keyV;
            const int distance = du * du + dv * dv;
            int alpha;
            if (blend > 0) {
                const float ramp = float(distance - t) / scale;
                // Rises from 0 at the threshold to 255 at 65025 * blend beyond it. Similarity 0.1
                // and blend 0.1 give t = 650 and scale 25.5, so a distance of 900 yields 9. The
                // comparisons come first, so only values between 0 and 255 are cast.
                alpha = ramp >= 255.0f ? 255 : ramp <= 0.0f ? 0 : int(ramp);
            } else {
                alpha = distance > t ? 255 : 0;
            }
            // One chroma sample covers a 2 x 2 block of luma, so its alpha is written four times.
            a0[2 * c] = a0[2 * c + 1] = a1[2 * c] = a1[2 * c + 1] = uint8_t(alpha);
        }
    }
}

} // namespace mmffmpeg
