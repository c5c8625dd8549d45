#include "scratch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The directory's name for the removal at exit, in storage that outlives every destructor.
char directory_to_remove[4096];

// Removes the scratch files and the directory when the run ends normally. After a crash they
// stay, beside the input that caused it.
void remove_scratch_directory() {
    DIR* directory = opendir(directory_to_remove);
    if (directory == nullptr)
        return;
    while (const dirent* entry = readdir(directory))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            unlinkat(dirfd(directory), entry->d_name, 0);
    closedir(directory);
    rmdir(directory_to_remove);
}

} // namespace

const std::string& scratch_directory() {
    static const std::string directory = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr ? base : "/tmp") + "/colour-transfer-fuzz-XXXXXX";
        if (pattern.size() >= sizeof directory_to_remove || mkdtemp(pattern.data()) == nullptr)
            std::abort();
        std::memcpy(directory_to_remove, pattern.c_str(), pattern.size() + 1);
        std::atexit(remove_scratch_directory);
        return pattern;
    }();
    return directory;
}

void write_scratch_file(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t put = write(fd, data + done, size - done);
        if (put <= 0)
            std::abort();
        done += static_cast<size_t>(put);
    }
    if (close(fd) != 0)
        std::abort();
}

std::string read_scratch_file(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        std::abort();
    std::string bytes;
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, got);
    std::fclose(file);
    return bytes;
}

void check_refusal(BitmapStatus status, const Bitmap* left) {
    if (status == BITMAP_OK || left != nullptr)
        std::abort();
    if (std::strcmp(bitmap_status_text(status), "Unknown status") == 0)
        std::abort();
    // Loading never writes, so it never fails for writing.
    if (status == BITMAP_ERROR_WRITING_FILE)
        std::abort();
}
