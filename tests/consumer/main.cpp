// consumer DIRECTORY: writes a 3 x 2 bitmap, loads it, paints one pixel, saves it, and checks
// that exactly that pixel's bytes changed.
#include <colour-transfer/bitmap.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const std::string input = std::string(argv[1]) + "/consumer-in.bmp";
    const std::string output = std::string(argv[1]) + "/consumer-out.bmp";
    // 14 + 40 header bytes (compression 0 at 30..33), then two rows of 3 pixels (9 bytes, 3 fill
    // bytes each).
    std::vector<unsigned char> bytes(54 + 2 * 12, 0x55);
    const unsigned char header[] = {'B', 'M', 78, 0, 0, 0, 0, 0, 0, 0, 54, 0,  0, 0, 40, 0, 0,
                                    0,   3,   0,  0, 0, 2, 0, 0, 0, 1, 0,  24, 0, 0, 0,  0, 0};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 78);

    Bitmap* bitmap = bitmap_load(input.c_str());
    if (bitmap_width(bitmap) != 3 || bitmap_height(bitmap) != 2 || bitmap_depth(bitmap) != 24)
        return 1;
    bitmap_set_pixel(bitmap, 1, 1, 10, 20, 30);
    bitmap_save(bitmap, output.c_str());
    bitmap_free(bitmap);

    std::ifstream in(output, std::ios::binary);
    const std::vector<unsigned char> written((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
    std::vector<unsigned char> expected = bytes;
    expected[54 + 12 + 3] = 30; // blue, green, red of pixel (1, 1)
    expected[54 + 12 + 4] = 20;
    expected[54 + 12 + 5] = 10;
    if (written != expected) {
        std::fputs("consumer: the saved file is not the expected one\n", stderr);
        return 1;
    }
    return 0;
}
