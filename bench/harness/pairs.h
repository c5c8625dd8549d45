// pairs.h - the generated pairs the benchmark runs on, and the files around them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Pair {
    std::string source;
    std::string target;
    std::string stem;
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 0;
    double megapixels = 0;
    double design_megabytes = 0; // both files plus 4 bytes a pixel for both images
    double coverage = -1;        // the fraction of the source's pixels asked to match, or -1
};

// Writes a plain bottom-up pair of about `megapixels` (widths never a multiple of 4, so rows end
// in fill) into `directory` with make_pair.
// `kind` is make_pair's: where the source is red (discs, sparse, band); `coverage`, where not
// negative, the fraction of the source's pixels that discs cover (0 none, 1 every pixel).
bool write_pair(const std::string& directory, double megapixels, int depth, Pair* pair,
                const std::string& kind = "discs", double coverage = -1);
void remove_pair(const Pair& pair);
bool copy_file(const std::string& from, const std::string& to);
// The size of the file at `path` in bytes, 0 where it cannot be opened.
long file_size(const std::string& path);

// The seconds that syncing a freshly written file of `bytes` bytes takes in `directory`: the
// cost that a replacement pays on top of writing a new file.
double sync_seconds(const std::string& directory, uint64_t bytes);

// Runs measure(pair) on a fresh pair of each size, at 24 and at 32 bits, and of each of
// `coverages` (write_pair's), removing each after use: whether every measure succeeded, false at
// once where a pair cannot be written.
template <typename Measure>
bool for_each_pair(const std::string& directory, const std::vector<double>& sizes, Measure measure,
                   const std::vector<double>& coverages = {-1}) {
    bool all_ok = true;
    for (const double megapixels : sizes)
        for (const int depth : {24, 32})
            for (const double coverage : coverages) {
                Pair pair;
                if (!write_pair(directory, megapixels, depth, &pair, "discs", coverage))
                    return false;
                all_ok = measure(pair) && all_ok;
                remove_pair(pair);
            }
    return all_ok;
}
