// Files for the tests: whole reads and writes, what a folder holds, what tells one file from
// another, and scratch folders that remove themselves.
#pragma once

#include "bmp_model.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

Bytes read_file(const std::string& path);
// At most `count` bytes from `offset`: for files too large to read whole.
Bytes read_file_part(const std::string& path, size_t count, uint64_t offset = 0);
// A file's bytes as text.
std::string text_of(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);
bool file_exists(const std::string& path);
// What tells the file at `path` from another on its volume (the inode, or Windows' file index),
// so that a replaced file can be told from one overwritten where it lies; 0 where there is none.
uint64_t file_identity(const std::string& path);

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& folder);

// A fresh directory, removed with its contents at the end of the scope.
struct ScratchDirectory {
    std::string path;
    // In the system's temporary directory, or in `base`.
    explicit ScratchDirectory(const std::string& base = "");
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
    // Names in the directory, sorted.
    std::vector<std::string> list() const { return names_in(path); }
};

// The folder's entries other than the given names: leftovers such as temporary files.
std::vector<std::string> others(const ScratchDirectory& directory,
                                const std::vector<std::string>& expected);
