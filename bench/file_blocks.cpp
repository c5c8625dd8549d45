// Counting shared and equal blocks of files, with FIEMAP and by their bytes.
#include "file_blocks.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Adds up a file's shared storage from its FIEMAP extents and compares two files block by block.
// shared_blocks asks the kernel for up to 256 extents a call and resumes where the last one ended,
// until an extent is flagged as the last. A file that cannot be opened or mapped counts as 0, the
// same as one that shares nothing. equal_blocks needs no FIEMAP.
uint64_t shared_blocks(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    constexpr uint32_t batch = 256;
    std::vector<uint8_t> memory(sizeof(fiemap) + batch * sizeof(fiemap_extent));
    uint64_t shared = 0;
    uint64_t start = 0;
    for (bool last = false; !last;) {
        std::fill(memory.begin(), memory.end(), 0);
        auto* map = reinterpret_cast<fiemap*>(memory.data());
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = batch;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0)
            break;
        for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& extent = map->fm_extents[i];
            if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0)
                shared += extent.fe_length / 4096;
            start = extent.fe_logical + extent.fe_length;
            last = (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
        }
    }
    close(fd);
    return shared;
}

// A read of fewer than 4096 bytes ends the loop, so a shorter tail is not counted.
uint64_t equal_blocks(const std::string& a, const std::string& b) {
    std::ifstream first(a, std::ios::binary);
    std::ifstream second(b, std::ios::binary);
    std::vector<char> x(4096);
    std::vector<char> y(4096);
    uint64_t equal = 0;
    while (first.read(x.data(), 4096) && second.read(y.data(), 4096))
        equal += x == y ? 1 : 0;
    return equal;
}
