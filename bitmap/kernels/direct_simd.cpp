// The codec's pixel kernels for runs of 3- and 4-byte pixels, compiled once for each processor
// that has its own: the vector kernels of x86-64 (AVX2, and SSE2, its baseline) and the plain
// loops that every processor runs, which also do the vector loops' tails. The row loops over them
// are compiled into each processor's functions, so that the run loops inline there.
#include "kernels/direct_simd.h"

#include "codec/layout.h"

#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// A pixel's bytes as a little-endian number, and back; `bytes` is 3 or 4, known at compile time.
template <uint32_t bytes> [[gnu::always_inline]] inline uint32_t load_pixel(const uint8_t* at) {
    return read_le(bytes, 0, at);
}
template <uint32_t bytes>
[[gnu::always_inline]] inline void store_pixel(uint8_t* at, uint32_t word) {
    write_le(bytes, at, word);
}

// Every value arrives as a parameter: the byte stores could alias a caller's variables, which
// would make the compiler reload them for each pixel and keep the loops from vectorising.
template <uint32_t source_bytes>
[[gnu::always_inline]] inline bool any_of(const uint8_t* pixels, uint64_t count, uint32_t mask,
                                          uint32_t colour) {
    // Counted without an early exit, so that the loop vectorises; runs are short.
    uint32_t found = 0;
    for (uint64_t i = 0; i < count; ++i)
        found |= (load_pixel<source_bytes>(pixels + i * source_bytes) & mask) == colour ? 1 : 0;
    return found != 0;
}

// Every target pixel is stored, with its own bits where the source does not match: the
// unconditional store is what lets the loop vectorise.
template <uint32_t source_bytes, uint32_t target_bytes>
[[gnu::always_inline]] inline void
paint(const uint8_t* source, uint32_t source_mask, uint32_t source_colour, uint8_t* target,
      uint32_t target_mask, uint32_t target_colour, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t pixel = load_pixel<source_bytes>(source + i * source_bytes);
        const uint32_t select = (pixel & source_mask) == source_colour ? target_mask : 0;
        uint32_t painted = load_pixel<target_bytes>(target + i * target_bytes);
        painted = (painted & ~select) | (target_colour & select);
        store_pixel<target_bytes>(target + i * target_bytes, painted);
    }
}

#if defined(__x86_64__)

// The vector kernels compare and paint whole pixels as 32-bit lanes, so that any mask within the
// pixel works. A 3-byte source pixel is widened into a lane on load, and the select of a 3-byte
// target narrowed back into its three bytes for the blend, which keeps every bit of the target
// outside the mask. A 3-byte target is written in exactly the bytes of its pixels: a store that
// overlapped the next load would stall it. A 3-byte source is read 4 bytes past a group's last
// pixel, and in AVX2 a 3-byte target 8 bytes past, so the loops stop short of the run's end by
// those bytes; the plain loop does what is left.
template <uint32_t bytes> constexpr uint64_t read_past = bytes == 3 ? 2 : 0;

// A colour as the 24 bytes of eight 3-byte pixels, least significant first.
[[gnu::always_inline]] inline void three_byte_colours(uint32_t colour, uint64_t words[3]) {
    const uint64_t c = colour;
    words[0] = c | c << 24 | c << 48;
    words[1] = c >> 16 | c << 8 | c << 32 | c << 56;
    words[2] = c >> 8 | c << 16 | c << 40;
}

// --- AVX2: eight pixels a vector.

// Byte shuffles of each 16-byte half: four 3-byte pixels widened into lanes (byte k of pixel p to
// lane byte 4p + k, the top byte zero), and lanes narrowed back into 12 bytes, the last 4 zero.
alignas(32) constexpr int8_t widen_three_byte[32] = {0,  1,  2,  -1, 3,  4,  5, -1, 6,  7, 8,
                                                     -1, 9,  10, 11, -1, 0,  1, 2,  -1, 3, 4,
                                                     5,  -1, 6,  7,  8,  -1, 9, 10, 11, -1};
alignas(32) constexpr int8_t narrow_three_byte[32] = {0,  1,  2,  4,  5,  6,  8,  9,  10, 12, 13,
                                                      14, -1, -1, -1, -1, 0,  1,  2,  4,  5,  6,
                                                      8,  9,  10, 12, 13, 14, -1, -1, -1, -1};
// The two halves' 12 bytes joined into the first 24, as 32-bit words.
alignas(32) constexpr int32_t join_halves[8] = {0, 1, 2, 4, 5, 6, 3, 7};

// Eight 3-byte pixels, one a lane: two 16-byte loads at `at` and at + 12, 28 bytes.
BITMAP_AVX2 [[gnu::always_inline]] inline __m256i load_eight_three_byte(const uint8_t* at) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 12));
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    return _mm256_shuffle_epi8(
        both, _mm256_load_si256(reinterpret_cast<const __m256i*>(widen_three_byte)));
}

// All ones in the lanes of pixels of the colour.
template <uint32_t bytes>
BITMAP_AVX2 [[gnu::always_inline]] inline __m256i matches_eight(const uint8_t* at, __m256i mask,
                                                                __m256i colour) {
    const __m256i pixels = bytes == 4 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at))
                                      : load_eight_three_byte(at);
    return _mm256_cmpeq_epi32(_mm256_and_si256(pixels, mask), colour);
}

template <uint32_t bytes>
BITMAP_AVX2 bool any_run_avx2(const uint8_t* pixels, uint64_t count, uint32_t mask,
                              uint32_t colour) {
    const __m256i masks = _mm256_set1_epi32(static_cast<int>(mask));
    const __m256i colours = _mm256_set1_epi32(static_cast<int>(colour));
    uint64_t i = 0;
    // Sixteen pixels a test, so that the test costs little.
    for (; i + 16 + read_past<bytes> <= count; i += 16) {
        const __m256i found =
            _mm256_or_si256(matches_eight<bytes>(pixels + i * bytes, masks, colours),
                            matches_eight<bytes>(pixels + (i + 8) * bytes, masks, colours));
        if (!_mm256_testz_si256(found, found))
            return true;
    }
    return any_of<bytes>(pixels + i * bytes, count - i, mask, colour);
}

template <uint32_t source_bytes, uint32_t target_bytes>
BITMAP_AVX2 void paint_run_avx2(const uint8_t* source, uint32_t source_mask, uint32_t source_colour,
                                uint8_t* target, uint32_t target_mask, uint32_t target_colour,
                                uint64_t count) {
    // A 3-byte target is read 8 bytes past the group.
    constexpr uint64_t reach = 8 + (target_bytes == 3 ? 3 : read_past<source_bytes>);
    uint64_t i = 0;
    if (count >= reach) {
        const __m256i source_masks = _mm256_set1_epi32(static_cast<int>(source_mask));
        const __m256i source_colours = _mm256_set1_epi32(static_cast<int>(source_colour));
        const __m256i target_masks = _mm256_set1_epi32(static_cast<int>(target_mask));
        uint64_t words[3];
        three_byte_colours(target_colour, words);
        const __m256i target_colours =
            target_bytes == 4
                ? _mm256_set1_epi32(static_cast<int>(target_colour))
                : _mm256_set_epi64x(0, static_cast<int64_t>(words[2]),
                                    static_cast<int64_t>(words[1]), static_cast<int64_t>(words[0]));
        const __m256i narrow =
            _mm256_load_si256(reinterpret_cast<const __m256i*>(narrow_three_byte));
        const __m256i join = _mm256_load_si256(reinterpret_cast<const __m256i*>(join_halves));
        // Two groups an iteration keep more loads in flight.
#pragma GCC unroll 2
        for (; i + reach <= count; i += 8) {
            const __m256i select =
                _mm256_and_si256(matches_eight<source_bytes>(source + i * source_bytes,
                                                             source_masks, source_colours),
                                 target_masks);
            uint8_t* at = target + i * target_bytes;
            if constexpr (target_bytes == 4) {
                const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
                const __m256i painted = _mm256_or_si256(_mm256_andnot_si256(select, pixels),
                                                        _mm256_and_si256(select, target_colours));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), painted);
            } else {
                // The eight pixels' 24 bytes, read with the next 8 and written alone: 16, then 8.
                const __m256i bytes_select =
                    _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(select, narrow), join);
                const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
                const __m256i painted =
                    _mm256_or_si256(_mm256_andnot_si256(bytes_select, pixels),
                                    _mm256_and_si256(bytes_select, target_colours));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(painted));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 16),
                                 _mm256_extracti128_si256(painted, 1));
            }
        }
    }
    paint<source_bytes, target_bytes>(source + i * source_bytes, source_mask, source_colour,
                                      target + i * target_bytes, target_mask, target_colour,
                                      count - i);
}

// --- SSE2, every x86-64 processor: four pixels a vector, without byte shuffles.

// Four 3-byte pixels under `mask`, one a lane, from 16 bytes at `at`: the pairs of bytes 0..5
// and 6..11 go to 64-bit lanes, and the upper pixel of each pair moves up a byte into its lane.
struct LaneMasks {
    __m128i lower; // the mask in the lower 32-bit lane of each 64-bit lane
    __m128i upper;
};
[[gnu::always_inline]] inline LaneMasks lane_masks(uint32_t mask) {
    const int value = static_cast<int>(mask);
    return {_mm_set_epi32(0, value, 0, value), _mm_set_epi32(value, 0, value, 0)};
}

template <uint32_t bytes>
[[gnu::always_inline]] inline __m128i matches_four(const uint8_t* at, LaneMasks masks,
                                                   __m128i colour) {
    const __m128i loaded = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    if constexpr (bytes == 4)
        return _mm_cmpeq_epi32(_mm_and_si128(loaded, _mm_or_si128(masks.lower, masks.upper)),
                               colour);
    const __m128i pairs = _mm_unpacklo_epi64(loaded, _mm_srli_si128(loaded, 6));
    const __m128i masked = _mm_or_si128(_mm_and_si128(pairs, masks.lower),
                                        _mm_and_si128(_mm_slli_epi64(pairs, 8), masks.upper));
    return _mm_cmpeq_epi32(masked, colour);
}

// A select of four pixels, one a lane (3-byte pixels' bits only), as those pixels' 12 bytes: the
// inverse of the widening in matches_four.
[[gnu::always_inline]] inline __m128i narrow_four(__m128i select, __m128i lower_lanes) {
    const __m128i pairs = _mm_or_si128(_mm_and_si128(select, lower_lanes),
                                       _mm_srli_epi64(_mm_andnot_si128(lower_lanes, select), 8));
    return _mm_or_si128(_mm_move_epi64(pairs), _mm_slli_si128(_mm_srli_si128(pairs, 8), 6));
}

template <uint32_t bytes>
bool any_run_sse2(const uint8_t* pixels, uint64_t count, uint32_t mask, uint32_t colour) {
    const LaneMasks masks = lane_masks(mask);
    const __m128i colours = _mm_set1_epi32(static_cast<int>(colour));
    uint64_t i = 0;
    // Sixteen pixels a test.
    for (; i + 16 + read_past<bytes> <= count; i += 16) {
        const uint8_t* at = pixels + i * bytes;
        const __m128i found = _mm_or_si128(
            _mm_or_si128(matches_four<bytes>(at, masks, colours),
                         matches_four<bytes>(at + size_t{4} * bytes, masks, colours)),
            _mm_or_si128(matches_four<bytes>(at + size_t{8} * bytes, masks, colours),
                         matches_four<bytes>(at + size_t{12} * bytes, masks, colours)));
        if (_mm_movemask_epi8(found) != 0)
            return true;
    }
    return any_of<bytes>(pixels + i * bytes, count - i, mask, colour);
}

template <uint32_t source_bytes, uint32_t target_bytes>
void paint_run_sse2(const uint8_t* source, uint32_t source_mask, uint32_t source_colour,
                    uint8_t* target, uint32_t target_mask, uint32_t target_colour, uint64_t count) {
    uint64_t i = 0;
    if (count >= 4 + read_past<source_bytes>) {
        const LaneMasks source_masks = lane_masks(source_mask);
        const __m128i source_colours = _mm_set1_epi32(static_cast<int>(source_colour));
        const __m128i target_masks = _mm_set1_epi32(static_cast<int>(target_mask));
        uint64_t words[3];
        three_byte_colours(target_colour, words);
        const __m128i target_colours =
            target_bytes == 4
                ? _mm_set1_epi32(static_cast<int>(target_colour))
                : _mm_set_epi64x(static_cast<int64_t>(words[1]), static_cast<int64_t>(words[0]));
        const __m128i lower_lanes = _mm_set_epi32(0, -1, 0, -1);
        for (; i + 4 + read_past<source_bytes> <= count; i += 4) {
            __m128i select = _mm_and_si128(
                matches_four<source_bytes>(source + i * source_bytes, source_masks, source_colours),
                target_masks);
            uint8_t* at = target + i * target_bytes;
            if constexpr (target_bytes == 4) {
                const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                                 _mm_or_si128(_mm_andnot_si128(select, pixels),
                                              _mm_and_si128(select, target_colours)));
            } else {
                // The four pixels' 12 bytes: 8, then 4.
                select = narrow_four(select, lower_lanes);
                uint32_t last_word = 0;
                std::memcpy(&last_word, at + 8, 4);
                const __m128i pixels =
                    _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)),
                                       _mm_cvtsi32_si128(static_cast<int>(last_word)));
                const __m128i painted = _mm_or_si128(_mm_andnot_si128(select, pixels),
                                                     _mm_and_si128(select, target_colours));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(at), painted);
                last_word = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(painted, 8)));
                std::memcpy(at + 8, &last_word, 4);
            }
        }
    }
    paint<source_bytes, target_bytes>(source + i * source_bytes, source_mask, source_colour,
                                      target + i * target_bytes, target_mask, target_colour,
                                      count - i);
}

#endif

// The kernels of one processor: their run loops, as function templates.
struct PortableKernels {
    template <uint32_t bytes> static constexpr auto any_run = any_of<bytes>;
    template <uint32_t source_bytes, uint32_t target_bytes>
    static constexpr auto paint_run = paint<source_bytes, target_bytes>;
};
#if defined(__x86_64__)
struct Sse2Kernels {
    template <uint32_t bytes> static constexpr auto any_run = any_run_sse2<bytes>;
    template <uint32_t source_bytes, uint32_t target_bytes>
    static constexpr auto paint_run = paint_run_sse2<source_bytes, target_bytes>;
};
struct Avx2Kernels {
    template <uint32_t bytes> static constexpr auto any_run = any_run_avx2<bytes>;
    template <uint32_t source_bytes, uint32_t target_bytes>
    static constexpr auto paint_run = paint_run_avx2<source_bytes, target_bytes>;
};
using BaselineKernels = Sse2Kernels;
#else
using BaselineKernels = PortableKernels;
#endif

// The row loops, inlined into a function compiled for the kernels' processor, where the run
// loops are inlined in turn.
template <auto any_run>
[[gnu::always_inline]] inline uint64_t first_row_of(const uint8_t* first, int64_t step,
                                                    uint64_t pixels, uint64_t rows, uint32_t mask,
                                                    uint32_t colour, uint64_t* last) {
    uint64_t found = rows;
    for (uint64_t r = 0; r < rows; ++r)
        if (any_run(first + static_cast<int64_t>(r) * step, pixels, mask, colour)) {
            found = r;
            break;
        }
    if (last != nullptr && found < rows) {
        *last = found;
        for (uint64_t r = rows - 1; r > found; --r)
            if (any_run(first + static_cast<int64_t>(r) * step, pixels, mask, colour)) {
                *last = r;
                break;
            }
    }
    return found;
}

template <auto paint_run>
[[gnu::always_inline]] inline void paint_rows(const uint8_t* source, int64_t source_step,
                                              PixelCode s, uint8_t* target, int64_t target_step,
                                              PixelCode t, uint64_t pixels, uint64_t rows) {
    for (uint64_t r = 0; r < rows; ++r)
        paint_run(source + static_cast<int64_t>(r) * source_step, s.mask, s.colour,
                  target + static_cast<int64_t>(r) * target_step, t.mask, t.colour, pixels);
}

// Rows shorter than this take the plain loops whatever the kernels, since they cost less to start
// on each row: a narrow image is many short rows.
constexpr uint64_t short_row = 16;

template <typename Kernels>
[[gnu::always_inline]] inline uint64_t find_by_depth(const uint8_t* first, int64_t step,
                                                     uint64_t pixels, uint64_t rows, PixelCode code,
                                                     uint64_t* last) {
    if constexpr (!std::is_same_v<Kernels, PortableKernels>)
        if (pixels < short_row)
            return find_by_depth<PortableKernels>(first, step, pixels, rows, code, last);
    if (code.bytes_per_pixel == 4)
        return first_row_of<Kernels::template any_run<4>>(first, step, pixels, rows, code.mask,
                                                          code.colour, last);
    return first_row_of<Kernels::template any_run<3>>(first, step, pixels, rows, code.mask,
                                                      code.colour, last);
}

template <typename Kernels>
[[gnu::always_inline]] inline void paint_by_depth(const uint8_t* source, int64_t source_step,
                                                  PixelCode s, uint8_t* target, int64_t target_step,
                                                  PixelCode t, uint64_t pixels, uint64_t rows) {
    if constexpr (!std::is_same_v<Kernels, PortableKernels>)
        if (pixels < short_row)
            return paint_by_depth<PortableKernels>(source, source_step, s, target, target_step, t,
                                                   pixels, rows);
    if (s.bytes_per_pixel == 4 && t.bytes_per_pixel == 4)
        paint_rows<Kernels::template paint_run<4, 4>>(source, source_step, s, target, target_step,
                                                      t, pixels, rows);
    else if (s.bytes_per_pixel == 4)
        paint_rows<Kernels::template paint_run<4, 3>>(source, source_step, s, target, target_step,
                                                      t, pixels, rows);
    else if (t.bytes_per_pixel == 4)
        paint_rows<Kernels::template paint_run<3, 4>>(source, source_step, s, target, target_step,
                                                      t, pixels, rows);
    else
        paint_rows<Kernels::template paint_run<3, 3>>(source, source_step, s, target, target_step,
                                                      t, pixels, rows);
}

} // namespace

// Each compiled for its processor: AVX2, the baseline (SSE2 on x86-64), and plain loops.
uint64_t find_portable(const uint8_t* first, int64_t step, uint64_t pixels, uint64_t rows,
                       PixelCode code, uint64_t* last) {
    return find_by_depth<PortableKernels>(first, step, pixels, rows, code, last);
}
uint64_t find_baseline(const uint8_t* first, int64_t step, uint64_t pixels, uint64_t rows,
                       PixelCode code, uint64_t* last) {
    return find_by_depth<BaselineKernels>(first, step, pixels, rows, code, last);
}
void paint_portable(const uint8_t* source, int64_t source_step, PixelCode s, uint8_t* target,
                    int64_t target_step, PixelCode t, uint64_t pixels, uint64_t rows) {
    paint_by_depth<PortableKernels>(source, source_step, s, target, target_step, t, pixels, rows);
}
void paint_baseline(const uint8_t* source, int64_t source_step, PixelCode s, uint8_t* target,
                    int64_t target_step, PixelCode t, uint64_t pixels, uint64_t rows) {
    paint_by_depth<BaselineKernels>(source, source_step, s, target, target_step, t, pixels, rows);
}
#if defined(__x86_64__)
BITMAP_AVX2 uint64_t find_avx2(const uint8_t* first, int64_t step, uint64_t pixels, uint64_t rows,
                               PixelCode code, uint64_t* last) {
    return find_by_depth<Avx2Kernels>(first, step, pixels, rows, code, last);
}
BITMAP_AVX2 void paint_avx2(const uint8_t* source, int64_t source_step, PixelCode s,
                            uint8_t* target, int64_t target_step, PixelCode t, uint64_t pixels,
                            uint64_t rows) {
    paint_by_depth<Avx2Kernels>(source, source_step, s, target, target_step, t, pixels, rows);
}
#endif
