// Files for the tests: a helper that cannot do its work fails the test that called it, rather
// than returning what a test could take for a result.
#include "files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#if defined(_WIN32)
#include "platform/wtf8.h"

#include <windows.h>
#else
#include <sys/stat.h>
#endif

// A file that cannot be read fails the test that reads it, naming it: an empty result would
// pass for a file that was written empty, and a missing one is asked with file_exists.
Bytes read_file(const std::string& path) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path << ": " << std::strerror(errno);
        return {};
    }
    // Through read, which reports a failed read as the bad bit (an iterator would throw).
    Bytes bytes;
    std::array<char, 1 << 16> chunk{};
    do {
        in.read(chunk.data(), chunk.size());
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + in.gcount());
    } while (in);
    if (in.bad())
        ADD_FAILURE() << "cannot read " << path << ": " << std::strerror(errno);
    return bytes;
}

Bytes read_file_part(const std::string& path, size_t count, uint64_t offset) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path << ": " << std::strerror(errno);
        return {};
    }
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes bytes(count);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    if (in.bad())
        ADD_FAILURE() << "cannot read " << path << ": " << std::strerror(errno);
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        std::abort();
}

bool file_exists(const std::string& path) {
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

uint64_t file_identity(const std::string& path) {
#if defined(_WIN32)
    // The name in WTF-8, as the module takes it, to the UTF-16 of the wide call: no narrow call
    // reaches a name beyond the code page. A unit of UTF-16 takes at least a byte of WTF-8.
    std::vector<wchar_t> wide(path.size() + 1);
    size_t length = 0;
    if (!decode_wtf8(path.c_str(), wide.data(), wide.size(), &length))
        return 0;
    const HANDLE file = CreateFileW(wide.data(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION found{};
    const bool known = GetFileInformationByHandle(file, &found) != 0;
    CloseHandle(file);
    return known ? uint64_t{found.nFileIndexHigh} << 32 | found.nFileIndexLow : 0;
#else
    struct stat found {};
    return stat(path.c_str(), &found) == 0 ? found.st_ino : 0;
#endif
}

std::string text_of(const std::string& path) {
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

ScratchDirectory::ScratchDirectory(const std::string& base) {
    const std::filesystem::path parent =
        base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
#if defined(_WIN32)
    // No mkdtemp: a random name, taken only where it is new.
    std::random_device random;
    for (int attempt = 0; path.empty(); ++attempt) {
        const std::filesystem::path tried =
            parent / ("colour-transfer-test-" + std::to_string(random()));
        std::error_code failed;
        if (std::filesystem::create_directory(tried, failed))
            path = tried.string();
        else if (attempt > 100)
            std::abort();
    }
#else
    std::string pattern = (parent / "colour-transfer-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    path = pattern;
#endif
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    // Restore permissions a test may have taken away, so that everything can be removed.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    for (const auto& entry : std::filesystem::directory_iterator(path, ignored))
        if (entry.is_directory(ignored))
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
}

std::vector<std::string> others(const ScratchDirectory& directory,
                                const std::vector<std::string>& expected) {
    std::vector<std::string> extra;
    for (const std::string& name : directory.list())
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
            extra.push_back(name);
    return extra;
}
