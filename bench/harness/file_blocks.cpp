// A file's extents, with FIEMAP, and its shared and equal blocks, by those and by its bytes.
#include "file_blocks.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The walk the FIEMAP functions below share. It visits extents in the order the kernel gives them,
// 256 a call: 600 extents take three calls, of 256, 256 and 88. On a failed call it returns false,
// though extents of earlier batches have already been visited.
bool each_extent(
    const std::string& path,
    const std::function<void(uint64_t logical, uint64_t length, uint32_t flags)>& visit) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    constexpr uint32_t batch = 256;
    // The fiemap header is followed directly by its array of extents, so one buffer holds both.
    std::vector<uint8_t> memory(sizeof(fiemap) + batch * sizeof(fiemap_extent));
    uint64_t start = 0;
    bool read = true;
    for (bool last = false; !last;) {
        std::fill(memory.begin(), memory.end(), 0);
        auto* map = reinterpret_cast<fiemap*>(memory.data());
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        // Has the file's data written out first, so that pending writes have their place on disk
        // before they are mapped.
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = batch;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            read = false;
            break;
        }
        // No extents, as for an empty file, is a success without visits.
        if (map->fm_mapped_extents == 0)
            break;
        for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& extent = map->fm_extents[i];
            visit(extent.fe_logical, extent.fe_length, extent.fe_flags);
            // The next batch starts where this extent ends. Both values are overwritten each time,
            // so the batch's final extent decides.
            start = extent.fe_logical + extent.fe_length;
            last = (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
        }
    }
    close(fd);
    return read;
}

} // namespace

bool for_each_extent(const std::string& path,
                     const std::function<void(uint64_t length, uint32_t flags)>& visit) {
    return each_extent(path,
                       [&](uint64_t, uint64_t length, uint32_t flags) { visit(length, flags); });
}

std::vector<std::pair<uint64_t, uint64_t>> unshared_extents(const std::string& path) {
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    // The result is not passed on: an empty list can also mean that all extents are shared.
    each_extent(path, [&](uint64_t logical, uint64_t length, uint32_t flags) {
        if ((flags & FIEMAP_EXTENT_SHARED) == 0)
            extents.emplace_back(logical, length);
    });
    return extents;
}

uint64_t shared_blocks(const std::string& path) {
    uint64_t shared = 0;
    for_each_extent(path, [&](uint64_t length, uint32_t flags) {
        // Lengths are in bytes: an extent of 12288 adds 3.
        if ((flags & FIEMAP_EXTENT_SHARED) != 0)
            shared += length / 4096;
    });
    return shared;
}

uint64_t equal_blocks(const std::string& a, const std::string& b) {
    std::ifstream first(a, std::ios::binary);
    std::ifstream second(b, std::ios::binary);
    std::vector<char> x(4096);
    std::vector<char> y(4096);
    uint64_t equal = 0;
    // Blocks are compared at equal offsets until either file has no full block left; of 10000
    // bytes, the last 1808 are not compared.
    while (first.read(x.data(), 4096) && second.read(y.data(), 4096))
        equal += x == y ? 1 : 0;
    return equal;
}
