// Sparse targets: a new output or a replacement keeps the target's holes where nothing is
// painted, and an overwrite fills only the holes it paints, reserving exactly those before
// it writes, and giving back what a failed reservation took.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

SKIP_ALL_FOR_WINDOWS_TOOL("sparse files to keep (holes read as data there)");

// 16384 x 16384 pixels of 32 bits: a target of 1 GiB, all holes but its header.
constexpr uint32_t side = 16384;
constexpr uint64_t row_bytes = uint64_t{side} * 4;
// Red in three rows of the source, which is no taller: the target's first three stored rows.
constexpr uint32_t painted_rows = 3;

uint64_t allocated(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return UINT64_MAX;
    return static_cast<uint64_t>(status.st_blocks) * 512;
}

// Where data begins at or after `offset`, or -1 where only holes follow.
off_t data_after(const std::string& path, off_t offset) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t found = lseek(fd, offset, SEEK_DATA);
    close(fd);
    return found;
}

struct SparsePair {
    ScratchDirectory directory;
    std::string source_path = directory.file("s.bmp");
    std::string target_path = directory.file("t.bmp");
    Bytes target_header;
    BmpImage source;
    std::string problem;

    explicit SparsePair(const std::string& base = "") : directory(base) {
        BmpSpec spec = bmp_spec(side, painted_rows, 24, 7);
        spec.palette = {{0, 0, 255}, {255, 0, 0}};
        source = make_bmp(spec);
        write_file(source_path, source.bytes);
        target_header = write_sparse_bmp(target_path, side, side, 32);
        if (allocated(target_path) > (uint64_t{1} << 20))
            problem = "this file system keeps no holes";
    }
    std::vector<std::string> arguments(const std::string& output) const {
        return {source_path, target_path, output, "255", "0", "0"};
    }
    // The output's first rows, as the model paints the all-black target.
    void expect_painted(const std::string& output) const {
        BmpImage target;
        target.bytes = target_header;
        target.bytes.resize(target_header.size() + painted_rows * row_bytes);
        target.width = side;
        target.height = painted_rows;
        target.bytes_per_pixel = 4;
        target.offset = static_cast<uint32_t>(target_header.size());
        target.stride = static_cast<uint32_t>(row_bytes);
        const Bytes expected = expected_transfer(source, target, {255, 0, 0});
        EXPECT_EQ(read_file_part(output, expected.size()), expected);
        struct stat status {};
        ASSERT_EQ(stat(output.c_str(), &status), 0);
        EXPECT_EQ(static_cast<uint64_t>(status.st_size), target_header.size() + side * row_bytes);
        // Nothing but holes past the painted rows: they read as the target's zeros.
        EXPECT_EQ(data_after(output, static_cast<off_t>(expected.size() + 4096)), -1)
            << std::strerror(errno);
    }
};

// What the painted rows take on the disk, with room for the blocks at either end.
constexpr uint64_t painted_bytes = painted_rows * row_bytes + uint64_t{2} * 4096;

TEST(Sparse, ANewOutputAndAReplacementKeepTheTargetsHoles) {
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "a replacement" : "a new output");
        SparsePair pair;
        if (!pair.problem.empty())
            GTEST_SKIP() << pair.problem;
        const std::string output = pair.directory.file("out.bmp");
        if (existing)
            write_file(output, {'o', 'l', 'd'});
        const RunResult result = run_tool(pair.arguments(output));
        ASSERT_EQ(result.exit_status, 0) << result.err;
        pair.expect_painted(output);
        EXPECT_LE(allocated(output), painted_bytes);
    }
}

TEST(Sparse, AnOverwriteFillsOnlyThePaintedHoles) {
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        SparsePair pair;
        if (!pair.problem.empty())
            GTEST_SKIP() << pair.problem;
        const std::string other_name = pair.directory.file("other-name.bmp");
        ASSERT_EQ(link(pair.target_path.c_str(), other_name.c_str()), 0);
        const uint64_t before = allocated(pair.target_path);
        const RunResult result = run_tool(pair.arguments(other_name), [threads] {
            setenv("COLOUR_TRANSFER_THREADS", threads, 1);
        });
        ASSERT_EQ(result.exit_status, 0) << result.err;
        pair.expect_painted(pair.target_path);
        EXPECT_LE(allocated(pair.target_path), before + painted_bytes);
    }
}

// Painted everywhere, a 1 GiB sparse target cannot be filled on 64 MB: the reservation fails
// before a byte is written, and gives back every block it took.
TEST(Sparse, AReservationWithoutRoomChangesNothingAndGivesBackItsBlocks) {
    SKIP_ON_POSIX_PLATFORM("allocation of blocks ahead of the writes");
    LoopFileSystem small("ext4", 64);
    if (!small.problem.empty())
        GTEST_SKIP() << small.problem;
    ScratchDirectory directory(small.mount_point.path);
    const std::string target = directory.file("t.bmp");
    const Bytes header = write_sparse_bmp(target, side, side, 32);
    const std::string other_name = directory.file("other-name.bmp");
    ASSERT_EQ(link(target.c_str(), other_name.c_str()), 0);
    // A sparse, all-black source of the same size, painting every pixel black.
    const std::string source = directory.file("s.bmp");
    write_sparse_bmp(source, side, side, 24);
    const uint64_t free_before = small.free_bytes();
    const RunResult result = run_tool({source, target, other_name, "0", "0", "0"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "There was a problem writing the file\n");
    EXPECT_EQ(read_file_part(target, header.size()), header);
    EXPECT_EQ(data_after(target, 4096), -1);
    EXPECT_GE(small.free_bytes() + 65536, free_before);
}

} // namespace
