// file_blocks.h - how many of a file's blocks share their storage with another file, and how many
// could: for the benchmark's and the tests' file systems that share blocks.
#pragma once

#include <cstdint>
#include <string>

// The 4 KiB blocks of a file that share their storage with another file (FIEMAP, after a sync).
uint64_t shared_blocks(const std::string& path);
// The 4 KiB blocks at which two files hold the same bytes.
uint64_t equal_blocks(const std::string& a, const std::string& b);
