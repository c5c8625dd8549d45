// The benchmark's pairs, written by make_pair.
#include "pairs.h"

#include "process.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <unistd.h>

// Builds the input files for a measurement and handles the files around it. A pair's shape and
// paths are worked out first and stored in the caller's Pair, then the generator program is
// started through run() to write both images. The Pair is therefore filled in even when generation
// fails, and its source and target paths are what remove_pair later deletes. The other functions
// copy a file, read its size and time a sync.
bool write_pair(const std::string& directory, double megapixels, int depth, Pair* pair,
                const std::string& kind, double coverage) {
    // The root of the megapixels keeps the image nearly square: 1 gives 1000 rows of 1003 pixels,
    // so the recorded megapixels become 1.003 and not the 1 asked for.
    pair->height = static_cast<uint32_t>(std::lround(std::sqrt(megapixels) * 1000));
    pair->width = pair->height + 3; // never a multiple of 4, so rows end in fill bytes
    pair->depth = depth;
    pair->megapixels = static_cast<double>(pair->width) * pair->height / 1e6;
    pair->stem = directory + "/" + std::to_string(pair->width) + "x" +
                 std::to_string(pair->height) + "_" + std::to_string(depth);
    pair->coverage = coverage;
    char coverage_text[32] = "";
    if (coverage >= 0) {
        std::snprintf(coverage_text, sizeof coverage_text, "%g", coverage);
        pair->stem += std::string("_cover") + coverage_text;
    }
    pair->source = pair->stem + "_source.bmp";
    pair->target = pair->stem + "_target.bmp";
    // Rows are rounded up to whole 32-bit words: 24 bits by 1003 pixels is 24072 bits, which takes
    // 753 words or 3012 bytes, 3 of them fill.
    const uint64_t stride = (static_cast<uint64_t>(depth) * pair->width + 31) / 32 * 4;
    pair->design_megabytes =
        2 *
        static_cast<double>(54 + stride * pair->height + uint64_t{4} * pair->width * pair->height) /
        (1024 * 1024);
    std::vector<std::string> command = {MAKE_PAIR_PROGRAM,
                                        std::to_string(pair->width),
                                        std::to_string(pair->height),
                                        std::to_string(depth),
                                        pair->source,
                                        pair->target,
                                        kind};
    if (coverage >= 0)
        command.push_back(coverage_text);
    if (!run(command).ok) {
        std::fprintf(stderr, "could not write %s (is there room in %s?)\n", pair->source.c_str(),
                     directory.c_str());
        return false;
    }
    return true;
}

void remove_pair(const Pair& pair) {
    std::remove(pair.source.c_str());
    std::remove(pair.target.c_str());
}

bool copy_file(const std::string& from, const std::string& to) {
    return command_works("cp '" + from + "' '" + to + "'");
}

double sync_seconds(const std::string& directory, uint64_t bytes) {
    const std::string path = directory + "/sync-probe.bin";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return 0;
    std::vector<char> block(1 << 20, 'x');
    for (uint64_t done = 0; done < bytes; done += block.size())
        std::fwrite(block.data(), 1, std::min<uint64_t>(block.size(), bytes - done), file);
    // Empties the stdio buffer into the kernel before the clock starts; fsync covers only what the
    // kernel already holds, so bytes still buffered here would escape the timing.
    std::fflush(file);
    const auto start = std::chrono::steady_clock::now();
    fsync(fileno(file));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fclose(file);
    std::remove(path.c_str());
    return seconds;
}

long file_size(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return 0;
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fclose(file);
    return size;
}
