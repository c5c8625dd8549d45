// The checks of outputs: the pixels' digest against colour-transfer's, or sampled pixels.
#include "checks.h"

#include "colour-transfer/bitmap.h"

#include <cstdio>
#include <vector>

#include <sys/stat.h>

// Only the digest is kept: a child's peak memory counts the memory of the process it is forked
// from, so this one stays small between runs.
uint64_t pixels_of(const std::string& path) {
    Bitmap* bitmap = nullptr;
    if (bitmap_try_load(path.c_str(), &bitmap) != BITMAP_OK)
        return 0;
    uint64_t digest = 14695981039346656037u; // FNV-1a
    for (uint32_t y = 0; y < bitmap_height(bitmap); ++y)
        for (uint32_t x = 0; x < bitmap_width(bitmap); ++x) {
            // Pixels are read through the bitmap module, so row padding and the order of stored
            // bytes do not enter the digest.
            uint8_t pixel[3];
            bitmap_get_pixel(bitmap, x, y, &pixel[0], &pixel[1], &pixel[2]);
            for (const uint8_t byte : pixel)
                digest = (digest ^ byte) * 1099511628211u;
        }
    bitmap_free(bitmap);
    // Sets the lowest bit so that a digest is never 0, the value that means the file could not be
    // loaded.
    return digest | 1;
}

namespace {

// The bytes at `offset`, or an empty vector.
std::vector<uint8_t> bytes_at(const std::string& path, uint64_t offset, size_t count) {
    // A short read counts as a failure, so a caller gets all `count` bytes or none.
    std::vector<uint8_t> bytes(count);
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return {};
    const bool read = fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 &&
                      std::fread(bytes.data(), 1, count, file) == count;
    std::fclose(file);
    return read ? bytes : std::vector<uint8_t>{};
}

} // namespace

bool sampled_check(const Pair& pair, const std::string& output, int samples) {
    const uint64_t bytes_per_pixel = static_cast<uint64_t>(pair.depth) / 8;
    // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 15 bytes and take (120 +
    // 31) / 32 * 4 = 16.
    const uint64_t stride = (static_cast<uint64_t>(pair.depth) * pair.width + 31) / 32 * 4;
    // Two unreadable files would compare equal here as two empty vectors; the stat calls below
    // fail for a missing one.
    if (bytes_at(output, 0, 54) != bytes_at(pair.target, 0, 54))
        return false;
    struct stat out_status {};
    struct stat target_status {};
    if (stat(output.c_str(), &out_status) != 0 || stat(pair.target.c_str(), &target_status) != 0 ||
        out_status.st_size != target_status.st_size)
        return false;
    // A fixed seed, so repeated runs sample the same pixels.
    uint64_t state = 12345;
    int painted = 0;
    for (int i = 0; i < samples; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        // Taken from the higher bits, since the low bits of a generator modulo 2^64 repeat after
        // short periods.
        const uint64_t x = (state >> 33) % pair.width;
        const uint64_t y = (state >> 13) % pair.height;
        // One offset serves all three files, so they must share dimensions, depth and a 54-byte
        // header.
        const uint64_t at = 54 + y * stride + x * bytes_per_pixel;
        const auto source = bytes_at(pair.source, at, bytes_per_pixel);
        auto expected = bytes_at(pair.target, at, bytes_per_pixel);
        if (source.empty() || expected.empty())
            return false;
        // Bytes are stored blue, green, red. With 32 bits the fourth byte is not tested, and the
        // target's own is expected in the output.
        if (source[0] == 0 && source[1] == 0 && source[2] == 255) {
            expected[0] = 0;
            expected[1] = 0;
            expected[2] = 255;
            ++painted;
        }
        if (bytes_at(output, at, bytes_per_pixel) != expected)
            return false;
    }
    std::printf("%-22s %5d %9.2f   sampled check: %d pixels, %d of them painted, all right\n", "",
                pair.depth, pair.megapixels, samples, painted);
    // If no sample met a red pixel, the painting was not tested, and that counts as a failure.
    return painted > 0;
}
