// make_samples DIRECTORY - writes the demo pair source.bmp and target.bmp into DIRECTORY.
//
// The source holds a pure red heart (255, 0, 0), a blue disc and a ring of almost-red
// (250, 0, 0) on white; painting 255 0 0 into the target moves the heart alone. The target is a
// landscape: a sky gradient over green hills. Both are 24-bit, 97 pixels wide so that every row
// ends in fill bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int width = 97;
constexpr int height = 73;

struct Colour {
    uint8_t red, green, blue;
};

void put_le(std::vector<uint8_t>& bytes, size_t at, uint32_t value, int count) {
    for (int i = 0; i < count; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A plain 24-bit file: 14-byte file header, 40-byte information header, bottom-up rows.
template <typename Paint> bool write_bmp(const std::string& path, Paint paint) {
    const uint32_t stride = (24 * width + 31) / 32 * 4;
    const uint32_t offset = 54;
    std::vector<uint8_t> bytes(offset + stride * height, 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    put_le(bytes, 2, static_cast<uint32_t>(bytes.size()), 4);
    put_le(bytes, 10, offset, 4);
    put_le(bytes, 14, 40, 4);
    put_le(bytes, 18, width, 4);
    put_le(bytes, 22, height, 4);
    put_le(bytes, 26, 1, 2);
    put_le(bytes, 28, 24, 2);
    put_le(bytes, 34, stride * height, 4);
    put_le(bytes, 38, 2835, 4); // 72 dpi
    put_le(bytes, 42, 2835, 4);
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
            // Stored row 0 is the bottom of the picture; paint counts rows from the top.
            const Colour colour = paint(x, height - 1 - row);
            uint8_t* pixel = &bytes[offset + row * stride + x * 3];
            pixel[0] = colour.blue;
            pixel[1] = colour.green;
            pixel[2] = colour.red;
        }
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

bool in_heart(double x, double y) {
    const double a = x * x + y * y - 1;
    return a * a * a - x * x * y * y * y <= 0;
}

Colour source_pixel(int x, int up) {
    const double heart_x = (x - 34.0) / 22.0;
    const double heart_y = (40.0 - up) / 22.0;
    if (in_heart(heart_x, heart_y))
        return {255, 0, 0};
    const double disc = std::hypot(x - 78.0, up - 20.0);
    if (disc < 12)
        return {0, 0, 255};
    const double ring = std::hypot(x - 78.0, up - 56.0);
    if (ring > 7 && ring < 11)
        return {250, 0, 0};
    return {255, 255, 255};
}

Colour target_pixel(int x, int up) {
    const double hill = 52 + 6 * std::sin(x / 11.0) + 3 * std::sin(x / 4.0 + 1);
    if (up > hill)
        return {static_cast<uint8_t>(40 + up / 3), static_cast<uint8_t>(140 + up / 2), 60};
    return {static_cast<uint8_t>(90 + up), static_cast<uint8_t>(150 + up), 240};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("Usage: make_samples DIRECTORY\n", stderr);
        return 1;
    }
    const std::string directory = argv[1];
    if (!write_bmp(directory + "/source.bmp", source_pixel) ||
        !write_bmp(directory + "/target.bmp", target_pixel)) {
        std::perror("make_samples");
        return 1;
    }
    return 0;
}
