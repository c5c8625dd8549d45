// file_blocks.h - how many of a file's blocks share their storage with another file, and how many
// could: for the benchmark's and the tests' file systems that share blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Calls visit(length, flags) for each extent of a file's blocks (FIEMAP, after a sync), with the
// FIEMAP_EXTENT_ flags; false where the file system cannot say.
bool for_each_extent(const std::string& path,
                     const std::function<void(uint64_t length, uint32_t flags)>& visit);
// Where a file's extents that share no storage with another file lie: (offset, length) pairs in
// offset order (FIEMAP, after a sync); empty where the file system cannot say.
std::vector<std::pair<uint64_t, uint64_t>> unshared_extents(const std::string& path);
// The 4 KiB blocks of a file that share their storage with another file (FIEMAP, after a sync).
uint64_t shared_blocks(const std::string& path);
// The 4 KiB blocks at which two files hold the same bytes.
uint64_t equal_blocks(const std::string& a, const std::string& b);
