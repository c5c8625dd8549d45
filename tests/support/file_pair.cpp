// A source and a target written for a test, readable by others (a test may run the tool as
// another user), and the output that the model says a correct run writes.
#include "file_pair.h"

#include "processes.h"

#include <filesystem>

FilePair::FilePair(const BmpSpec& source_spec, const BmpSpec& target_spec)
    : source(make_bmp(source_spec)), target(make_bmp(target_spec)),
      expected(expected_transfer(source, target, Rgb{255, 0, 0})) {
    namespace fs = std::filesystem;
    const fs::perms readable =
        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(directory.path, fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    write_file(source_path, source.bytes);
    write_file(target_path, target.bytes);
    fs::permissions(source_path, readable | fs::perms::owner_write);
    fs::permissions(target_path, readable | fs::perms::owner_write);
}

std::vector<std::string> FilePair::arguments(const std::string& output) const {
    return ::arguments(source_path, target_path, output);
}

bool FilePair::untouched() const {
    return read_file(source_path) == source.bytes && read_file(target_path) == target.bytes &&
           directory.list() == std::vector<std::string>{"s.bmp", "t.bmp"};
}
