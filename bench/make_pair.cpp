// make_pair WIDTH HEIGHT DEPTH SOURCE TARGET [KIND] - writes a benchmark pair.
//
// The source's pure red (255, 0, 0), by KIND: `discs` (the default) covers about a fifth of it in
// discs spread everywhere; `sparse`, about a thousandth, in small discs; `band`, a fifth, in one
// band of whole rows across the middle. The rest is noise that is never that red; the target is
// a smooth gradient. Plain BMP files with a 40-byte information header, bottom-up rows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void put_le(uint8_t* at, uint32_t value, int count) {
    for (int i = 0; i < count; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename Paint>
bool write_bmp(const char* path, uint32_t width, uint32_t height, uint32_t depth, Paint paint) {
    const uint32_t bytes_per_pixel = depth / 8;
    const uint64_t stride = (uint64_t{depth} * width + 31) / 32 * 4;
    const uint64_t offset = 54;
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr)
        return false;
    uint8_t header[54] = {'B', 'M'};
    put_le(header + 2, static_cast<uint32_t>(offset + stride * height), 4);
    put_le(header + 10, static_cast<uint32_t>(offset), 4);
    put_le(header + 14, 40, 4);
    put_le(header + 18, width, 4);
    put_le(header + 22, height, 4);
    put_le(header + 26, 1, 2);
    put_le(header + 28, depth, 2);
    put_le(header + 34, static_cast<uint32_t>(stride * height), 4);
    bool ok = std::fwrite(header, 1, sizeof header, file) == sizeof header;
    std::vector<uint8_t> row(stride, 0);
    for (uint32_t y = 0; y < height && ok; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* pixel = &row[uint64_t{x} * bytes_per_pixel];
            paint(x, y, pixel);
            if (bytes_per_pixel == 4)
                pixel[3] = static_cast<uint8_t>(x ^ y);
        }
        ok = std::fwrite(row.data(), 1, row.size(), file) == row.size();
    }
    return std::fclose(file) == 0 && ok;
}

uint32_t hash(uint32_t value) {
    value ^= value >> 16;
    value *= 0x7feb352dU;
    value ^= value >> 15;
    value *= 0x846ca68bU;
    value ^= value >> 16;
    return value;
}

} // namespace

int main(int argc, char** argv) {
    const std::string kind = argc == 7 ? argv[6] : "discs";
    if ((argc != 6 && argc != 7) || (kind != "discs" && kind != "sparse" && kind != "band")) {
        std::fputs("Usage: make_pair WIDTH HEIGHT DEPTH SOURCE TARGET [discs|sparse|band]\n",
                   stderr);
        return 1;
    }
    const uint32_t width = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const uint32_t height = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const uint32_t depth = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    // Discs on a grid of cells; a disc of radius r in a cell of side s covers pi r^2 / s^2,
    // which is a fifth for r = 0.2523 s.
    // Sparse: discs of 21 pixels in cells of 128 x 128, 0.13 %. Band: the rows from 40 % to 60 %
    // of the height.
    const uint32_t cell = kind == "sparse" ? 128 : 64;
    const int radius_squared = kind == "sparse" ? 5 : 16 * 16 + 9;
    const auto is_red = [&](uint32_t x, uint32_t y) {
        if (kind == "band")
            return uint64_t{y} * 5 >= uint64_t{height} * 2 &&
                   uint64_t{y} * 5 < uint64_t{height} * 3;
        const int dx = static_cast<int>(x % cell) - static_cast<int>(cell / 2);
        const int dy = static_cast<int>(y % cell) - static_cast<int>(cell / 2);
        return dx * dx + dy * dy <= radius_squared;
    };
    auto source = [&](uint32_t x, uint32_t y, uint8_t* pixel) {
        if (is_red(x, y)) {
            pixel[0] = 0;
            pixel[1] = 0;
            pixel[2] = 255;
            return;
        }
        const uint32_t noise = hash(y * 40503u + x);
        pixel[0] = static_cast<uint8_t>(noise);
        pixel[1] = static_cast<uint8_t>(noise >> 8) | 1; // never pure red
        pixel[2] = static_cast<uint8_t>(noise >> 16);
    };
    auto target = [&](uint32_t x, uint32_t y, uint8_t* pixel) {
        pixel[0] = static_cast<uint8_t>(x * 255 / (width != 0 ? width : 1));
        pixel[1] = static_cast<uint8_t>(y * 255 / (height != 0 ? height : 1));
        pixel[2] = static_cast<uint8_t>((x + y) / 8);
    };
    if (!write_bmp(argv[4], width, height, depth, source) ||
        !write_bmp(argv[5], width, height, depth, target)) {
        std::perror("make_pair");
        return 1;
    }
    return 0;
}
