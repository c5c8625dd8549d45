// The loops for 8-bit indices of a table with one entry of the colour, in three copies: each
// vector loop goes as far as its width takes it and hands on to the narrower, down to the plain
// loop of eight pixels, so that every copy gives the same marks and the same bytes.
#include "kernels/index_kernels.h"

#include "kernels/cpu_dispatch.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Each loop starts at pixel `i` and returns where it stopped.

uint64_t mark_eight_at_once(const uint8_t* row, uint8_t only, uint64_t pixels, uint8_t* out,
                            uint64_t i) {
    for (; i + 8 <= pixels; i += 8) {
        uint32_t byte = 0;
        for (uint32_t k = 0; k < 8; ++k)
            byte |= (row[i + k] == only ? 1u : 0u) << k;
        out[i / 8] = static_cast<uint8_t>(out[i / 8] | byte);
    }
    return i;
}

uint64_t paint_eight_at_once(const uint8_t* marks, uint8_t* row, uint8_t index, uint64_t pixels,
                             uint64_t i) {
    for (; i + 8 <= pixels; i += 8) {
        const uint32_t group = marks[i / 8];
        if (group == 0)
            continue;
        for (uint32_t k = 0; k < 8; ++k)
            row[i + k] = (group >> k & 1) != 0 ? index : row[i + k];
    }
    return i;
}

#if defined(__x86_64__)
// Thirty-two pixels at once. A pixel's mark is bit k of a little-endian word of four bytes of
// marks.
BITMAP_AVX2 uint64_t mark_thirty_two_at_once(const uint8_t* row, uint8_t only, uint64_t pixels,
                                             uint8_t* out) {
    const __m256i wanted = _mm256_set1_epi8(static_cast<char>(only));
    uint64_t i = 0;
    for (; i + 32 <= pixels; i += 32) {
        const __m256i indices = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
        const auto found =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(indices, wanted)));
        uint32_t marks = 0;
        std::memcpy(&marks, out + i / 8, sizeof marks);
        marks |= found;
        std::memcpy(out + i / 8, &marks, sizeof marks);
    }
    return i;
}

BITMAP_AVX2 uint64_t paint_thirty_two_at_once(const uint8_t* marks, uint8_t* row, uint8_t index,
                                              uint64_t pixels) {
    // Byte j takes byte j / 8 of the marks (each 16-byte half shuffles its own copy of the four
    // bytes), and then its bit j % 8.
    const __m256i byte_of_pixel = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                                   2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit_of_pixel = _mm256_set1_epi64x(static_cast<int64_t>(0x8040201008040201));
    const __m256i painted = _mm256_set1_epi8(static_cast<char>(index));
    uint64_t i = 0;
    for (; i + 32 <= pixels; i += 32) {
        uint32_t group = 0;
        std::memcpy(&group, marks + i / 8, sizeof group);
        if (group == 0)
            continue;
        const __m256i copies =
            _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(group)), byte_of_pixel);
        const __m256i chosen =
            _mm256_cmpeq_epi8(_mm256_and_si256(copies, bit_of_pixel), bit_of_pixel);
        auto* at = reinterpret_cast<__m256i*>(row + i);
        _mm256_storeu_si256(at, _mm256_blendv_epi8(_mm256_loadu_si256(at), painted, chosen));
    }
    return i;
}

// Sixteen at once: a compare and the top bit of each byte.
uint64_t mark_sixteen_at_once(const uint8_t* row, uint8_t only, uint64_t pixels, uint8_t* out,
                              uint64_t i) {
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(only));
    for (; i + 16 <= pixels; i += 16) {
        const __m128i indices = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const auto marks =
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(indices, wanted)));
        out[i / 8] = static_cast<uint8_t>(out[i / 8] | marks);
        out[i / 8 + 1] = static_cast<uint8_t>(out[i / 8 + 1] | marks >> 8);
    }
    return i;
}

// Sixteen at once: each byte takes its mark from a copy of its byte of marks.
uint64_t paint_sixteen_at_once(const uint8_t* marks, uint8_t* row, uint8_t index, uint64_t pixels,
                               uint64_t i) {
    const __m128i bit_of_pixel =
        _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
    const __m128i painted = _mm_set1_epi8(static_cast<char>(index));
    for (; i + 16 <= pixels; i += 16) {
        const uint64_t low = marks[i / 8];
        const uint64_t high = marks[i / 8 + 1];
        if ((low | high) == 0)
            continue;
        constexpr uint64_t every_byte = 0x0101010101010101;
        const __m128i copies = _mm_set_epi64x(static_cast<int64_t>(high * every_byte),
                                              static_cast<int64_t>(low * every_byte));
        const __m128i chosen = _mm_cmpeq_epi8(_mm_and_si128(copies, bit_of_pixel), bit_of_pixel);
        auto* at = reinterpret_cast<__m128i*>(row + i);
        const __m128i old = _mm_loadu_si128(at);
        _mm_storeu_si128(
            at, _mm_or_si128(_mm_andnot_si128(chosen, old), _mm_and_si128(chosen, painted)));
    }
    return i;
}
#endif

} // namespace

uint64_t mark_one_index_portable(const uint8_t* row, uint8_t only, uint64_t pixels, uint8_t* out) {
    return mark_eight_at_once(row, only, pixels, out, 0);
}

uint64_t paint_one_index_portable(const uint8_t* marks, uint8_t* row, uint8_t index,
                                  uint64_t pixels) {
    return paint_eight_at_once(marks, row, index, pixels, 0);
}

#if defined(__x86_64__)
uint64_t mark_one_index_baseline(const uint8_t* row, uint8_t only, uint64_t pixels, uint8_t* out) {
    return mark_eight_at_once(row, only, pixels, out,
                              mark_sixteen_at_once(row, only, pixels, out, 0));
}

uint64_t mark_one_index_avx2(const uint8_t* row, uint8_t only, uint64_t pixels, uint8_t* out) {
    const uint64_t i = mark_thirty_two_at_once(row, only, pixels, out);
    return mark_eight_at_once(row, only, pixels, out,
                              mark_sixteen_at_once(row, only, pixels, out, i));
}

uint64_t paint_one_index_baseline(const uint8_t* marks, uint8_t* row, uint8_t index,
                                  uint64_t pixels) {
    return paint_eight_at_once(marks, row, index, pixels,
                               paint_sixteen_at_once(marks, row, index, pixels, 0));
}

uint64_t paint_one_index_avx2(const uint8_t* marks, uint8_t* row, uint8_t index, uint64_t pixels) {
    const uint64_t i = paint_thirty_two_at_once(marks, row, index, pixels);
    return paint_eight_at_once(marks, row, index, pixels,
                               paint_sixteen_at_once(marks, row, index, pixels, i));
}
#endif
