// make_pair WIDTH HEIGHT DEPTH SOURCE TARGET [KIND [COVERAGE]] - writes a benchmark pair.
//
// The source's pure red (255, 0, 0), by KIND: `discs` (the default) covers about a fifth of it in
// discs spread everywhere, or about COVERAGE of it (a fraction: 0 is no red pixel, 1 every
// pixel); `sparse`, about a thousandth, in small discs; `band`, a fifth, in one band of whole
// rows across the middle; `rows`, half the rows, chosen at random, whole (the shape of a narrow
// image's matches: discs never reach its few columns). The rest is noise that is never that red;
// the target is a smooth gradient. Plain BMP files with a 40-byte information header, bottom-up
// rows. DEPTH is 24 or 32; 1, 4 or 8 for a pair with colour tables (red the first entry, the other
// entries never red); or rle8 for an RLE8 source (the 8-bit one, coded) and a 24-bit target.
// KIND `runs`, with DEPTH 8 or rle8, is a run-length pair and its uncompressed twin: the source in
// runs of 255 pixels of one index (the last of a row shorter), a fifth of them red, coded in RLE8
// (rle8) or not (8), and a 1-bit target of black and red stripes.
#include <cmath>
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

// Opens a file for writing in writes of 8 MiB. The kernel keeps a file's bytes in the page cache
// in pieces of about the size they were written in, and a warm file of small pieces reads about
// twice as slowly as one of large pieces: every pair is written alike, so that the limit and the
// tools read all of them at the same speed. One file is open at a time, so they share the buffer.
FILE* open_for_writing(const char* path) {
    static std::vector<char> buffer(size_t{8} << 20);
    FILE* file = std::fopen(path, "wb");
    if (file != nullptr && std::setvbuf(file, buffer.data(), _IOFBF, buffer.size()) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

// The file header and a 40-byte info header.
void write_header(uint8_t* header, uint64_t offset, uint64_t pixel_bytes, uint32_t width,
                  uint32_t height, uint32_t depth, uint32_t compression, uint32_t entries) {
    header[0] = 'B';
    header[1] = 'M';
    put_le(header + 2, static_cast<uint32_t>(offset + pixel_bytes), 4);
    put_le(header + 10, static_cast<uint32_t>(offset), 4);
    put_le(header + 14, 40, 4);
    put_le(header + 18, width, 4);
    put_le(header + 22, height, 4);
    put_le(header + 26, 1, 2);
    put_le(header + 28, depth, 2);
    put_le(header + 30, compression, 4);
    put_le(header + 34, static_cast<uint32_t>(pixel_bytes), 4);
    put_le(header + 46, entries, 4);
}

template <typename Paint>
bool write_bmp(const char* path, uint32_t width, uint32_t height, uint32_t depth, Paint paint) {
    const uint32_t bytes_per_pixel = depth / 8;
    const uint64_t stride = (uint64_t{depth} * width + 31) / 32 * 4;
    const uint64_t offset = 54;
    FILE* file = open_for_writing(path);
    if (file == nullptr)
        return false;
    uint8_t header[54] = {};
    write_header(header, offset, stride * height, width, height, depth, 0, 0);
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

// The colour table of `depth` bits: red first, then colours that are never pure red.
std::vector<uint8_t> colour_table(uint32_t depth) {
    std::vector<uint8_t> table(uint64_t{4} << depth);
    for (uint64_t i = 0; i < (uint64_t{1} << depth); ++i) {
        table[4 * i] = i == 0 ? 0 : static_cast<uint8_t>(i * 73);
        table[4 * i + 1] = i == 0 ? 0 : static_cast<uint8_t>(i * 11 | 1);
        table[4 * i + 2] = i == 0 ? 255 : static_cast<uint8_t>(i * 37);
    }
    if (depth == 1) {
        table[4] = 255; // blue
        table[6] = 0;
    }
    return table;
}

// A file of table indices, index(x, y) each, bottom-up; coded in RLE8 where `coded`. Its table is
// `table`, or colour_table(depth).
template <typename Index>
bool write_indexed(const char* path, uint32_t width, uint32_t height, uint32_t depth, bool coded,
                   Index index, std::vector<uint8_t> table = {}) {
    if (table.empty())
        table = colour_table(depth);
    const uint64_t stride = (uint64_t{depth} * width + 31) / 32 * 4;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> row(width);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x)
            row[x] = index(x, y);
        if (!coded) {
            std::vector<uint8_t> stored(stride, 0);
            for (uint32_t x = 0; x < width; ++x) {
                const uint64_t bit = uint64_t{x} * depth;
                stored[bit / 8] |= static_cast<uint8_t>(row[x] << (8 - depth - bit % 8));
            }
            pixels.insert(pixels.end(), stored.begin(), stored.end());
            continue;
        }
        // Runs of two or more as runs, the rest as literals of up to 255, as writers code them.
        for (uint32_t x = 0; x < width;) {
            uint32_t run = 1;
            while (x + run < width && run < 255 && row[x + run] == row[x])
                ++run;
            if (run >= 2) {
                pixels.insert(pixels.end(), {static_cast<uint8_t>(run), row[x]});
                x += run;
                continue;
            }
            uint32_t literal = 1;
            while (x + literal < width && literal < 255 &&
                   (x + literal + 1 >= width || row[x + literal] != row[x + literal + 1]))
                ++literal;
            if (literal < 3) {
                pixels.insert(pixels.end(), {1, row[x]});
                ++x;
                continue;
            }
            pixels.insert(pixels.end(), {0, static_cast<uint8_t>(literal)});
            pixels.insert(pixels.end(), row.begin() + x, row.begin() + x + literal);
            if (literal % 2 != 0)
                pixels.push_back(0);
            x += literal;
        }
        pixels.insert(pixels.end(), {0, 0});
    }
    if (coded)
        pixels.insert(pixels.end(), {0, 1});
    uint8_t header[54] = {};
    write_header(header, 54 + table.size(), pixels.size(), width, height, depth, coded ? 1 : 0,
                 1u << depth);
    FILE* file = open_for_writing(path);
    if (file == nullptr)
        return false;
    const bool ok = std::fwrite(header, 1, sizeof header, file) == sizeof header &&
                    std::fwrite(table.data(), 1, table.size(), file) == table.size() &&
                    std::fwrite(pixels.data(), 1, pixels.size(), file) == pixels.size();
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

// The cell and radius of discs that cover the nearest to `coverage` of each cell: cells of 64
// pixels, or of 256 below 5 %, where a disc in a small cell would be a few pixels.
void disc_for(double coverage, uint32_t* cell, int* radius_squared) {
    *cell = coverage < 0.05 ? 256 : 64;
    const int half = static_cast<int>(*cell / 2);
    // Pixels of the cell within each squared distance of its centre, then their running sums.
    std::vector<uint64_t> within(static_cast<size_t>(2 * half * half + 1), 0);
    for (int dy = -half; dy < half; ++dy)
        for (int dx = -half; dx < half; ++dx) {
            const int squared = dx * dx + dy * dy;
            ++within[static_cast<size_t>(squared)];
        }
    const double wanted = coverage * *cell * *cell;
    uint64_t covered = 0;
    double best = 1e300;
    for (size_t r2 = 0; r2 < within.size(); ++r2) {
        covered += within[r2];
        const double miss = std::abs(static_cast<double>(covered) - wanted);
        if (miss < best) {
            best = miss;
            *radius_squared = static_cast<int>(r2);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string kind = argc >= 7 ? argv[6] : "discs";
    if (argc < 6 || argc > 8 ||
        (kind != "discs" && kind != "sparse" && kind != "band" && kind != "rows" &&
         kind != "runs") ||
        (argc == 8 && kind != "discs") ||
        (kind == "runs" && std::string(argv[3]) != "8" && std::string(argv[3]) != "rle8")) {
        std::fputs("Usage: make_pair WIDTH HEIGHT DEPTH SOURCE TARGET [discs [COVERAGE]|sparse|"
                   "band|rows|runs]\n",
                   stderr);
        return 1;
    }
    const uint32_t width = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const uint32_t height = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const std::string coding = argv[3];
    const uint32_t depth = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    // Discs on a grid of cells; a disc of radius r in a cell of side s covers pi r^2 / s^2,
    // which is a fifth for r = 0.2523 s.
    // Sparse: discs of 21 pixels in cells of 128 x 128, 0.13 %. Band: the rows from 40 % to 60 %
    // of the height.
    uint32_t cell = kind == "sparse" ? 128 : 64;
    int radius_squared = kind == "sparse" ? 5 : 16 * 16 + 9;
    const double coverage = argc == 8 ? std::strtod(argv[7], nullptr) : -1;
    if (argc == 8)
        disc_for(coverage, &cell, &radius_squared);
    const auto is_red = [&](uint32_t x, uint32_t y) {
        if (coverage >= 1)
            return true;
        if (argc == 8 && coverage <= 0)
            return false;
        if (kind == "band")
            return uint64_t{y} * 5 >= uint64_t{height} * 2 &&
                   uint64_t{y} * 5 < uint64_t{height} * 3;
        if (kind == "rows")
            return (hash(y * 2654435761u + 12345u) >> 7 & 1) != 0;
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
    if (kind == "runs") {
        // Run r of row y is red where (r + y) % 5 is 0.
        const auto run_index = [](uint32_t x, uint32_t y) {
            const uint32_t run = x / 255;
            return static_cast<uint8_t>((run + y) % 5 == 0 ? 0 : 1 + (run * 7 + y) % 255);
        };
        const auto stripes = [](uint32_t x, uint32_t y) {
            return static_cast<uint8_t>((x / 16 + y / 16) % 2);
        };
        const bool ok =
            write_indexed(argv[4], width, height, 8, coding == "rle8", run_index) &&
            write_indexed(argv[5], width, height, 1, false, stripes, {0, 0, 0, 0, 0, 0, 255, 0});
        if (!ok) {
            std::perror("make_pair");
            return 1;
        }
        return 0;
    }
    if (coding == "rle8" || depth <= 8) {
        const uint32_t bits = coding == "rle8" ? 8 : depth;
        const uint32_t others = (1u << bits) - 1;
        const auto source_index = [&](uint32_t x, uint32_t y) {
            return static_cast<uint8_t>(is_red(x, y) ? 0 : 1 + hash(y * 40503u + x) % others);
        };
        const auto target_index = [&](uint32_t x, uint32_t y) {
            return static_cast<uint8_t>((x / 16 + y / 16) % (others + 1));
        };
        const bool ok =
            write_indexed(argv[4], width, height, bits, coding == "rle8", source_index) &&
            (coding == "rle8" ? write_bmp(argv[5], width, height, 24, target)
                              : write_indexed(argv[5], width, height, bits, false, target_index));
        if (!ok) {
            std::perror("make_pair");
            return 1;
        }
        return 0;
    }
    if (!write_bmp(argv[4], width, height, depth, source) ||
        !write_bmp(argv[5], width, height, depth, target)) {
        std::perror("make_pair");
        return 1;
    }
    return 0;
}
