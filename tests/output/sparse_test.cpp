// Sparse targets: a new output or a replacement keeps the target's holes where nothing is
// painted, and an overwrite fills only the holes it paints, reserving exactly those before
// it writes, and giving back what a failed reservation took.
#include "file_blocks.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fiemap.h>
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

// The extents allocated but never written: blocks taken ahead of writes that never came.
int unwritten_extents(const std::string& path) {
    int found = 0;
    const bool read = for_each_extent(path, [&](uint64_t, uint32_t flags) {
        found += (flags & FIEMAP_EXTENT_UNWRITTEN) != 0 ? 1 : 0;
    });
    return read ? found : -1;
}

// The bytes of a file's own blocks, by its extents: unlike st_blocks, without the file system's
// metadata or speculative preallocation (XFS's blocks set aside for copies on write).
uint64_t extent_bytes(const std::string& path) {
    uint64_t bytes = 0;
    const bool read = for_each_extent(path, [&](uint64_t length, uint32_t) { bytes += length; });
    return read ? bytes : allocated(path);
}

// Painted in rows that need more room than is left, a 1 GiB sparse target cannot be filled on a
// small file system: the reservation fails before a byte is written, and gives back every block it
// took. Its ranges start and end inside blocks (rows are 64 KiB after a header of 54 bytes, pieces
// a few rows), so an allocation takes whole blocks that a punch of the same range would not give
// back.
TEST(Sparse, AReservationWithoutRoomChangesNothingAndGivesBackItsBlocks) {
    SKIP_ON_POSIX_PLATFORM("allocation of blocks ahead of the writes");
    const auto fill_without_room = [](const LoopFileSystem& small) {
        ScratchDirectory directory(small.mount_point.path);
        const std::string target = directory.file("t.bmp");
        const Bytes header = write_sparse_bmp(target, side, side, 32);
        const std::string other_name = directory.file("other-name.bmp");
        ASSERT_EQ(link(target.c_str(), other_name.c_str()), 0);
        // The file system all but filled, and a red source whose rows, painted, take more than
        // the room left: black would change no byte in a hole, and so take no block.
        constexpr uint64_t room = uint64_t{8} << 20;
        const int filler =
            open(directory.file("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(filler, 0);
        ASSERT_GT(small.free_bytes(), room);
        ASSERT_EQ(fallocate(filler, 0, 0, static_cast<off_t>(small.free_bytes() - room)), 0)
            << std::strerror(errno);
        ASSERT_EQ(close(filler), 0);
        ScratchDirectory elsewhere;
        const std::string source = elsewhere.file("s.bmp");
        BmpSpec spec = bmp_spec(side, 2 * room / row_bytes, 24, 7);
        spec.palette = {{255, 0, 0}};
        write_file(source, make_bmp(spec).bytes);
        ASSERT_EQ(unwritten_extents(target), 0);
        const uint64_t free_before = small.free_bytes();
        const RunResult result = run_tool({source, target, other_name, "255", "0", "0"});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "There was a problem writing the file\n");
        EXPECT_EQ(read_file_part(target, header.size()), header);
        EXPECT_EQ(data_after(target, 4096), -1);
        EXPECT_EQ(unwritten_extents(target), 0);
        EXPECT_GE(small.free_bytes() + 65536, free_before);
    };
    if (on_each_loop_file_system({{"ext4", 64}, {"xfs", 400}}, fill_without_room) == 0)
        GTEST_SKIP() << "no loop file system could be mounted here";
}

// A hole reads as zeros, which black paints over unchanged: an overwrite that paints a sparse
// target black everywhere changes no byte in its holes, and so takes no block for them.
TEST(Sparse, AnOverwritePaintingBlackTakesNoBlockInTheHoles) {
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        ScratchDirectory directory;
        const std::string target = directory.file("t.bmp");
        const Bytes header = write_sparse_bmp(target, 2048, 2048, 32);
        if (allocated(target) > (uint64_t{1} << 20))
            GTEST_SKIP() << "this file system keeps no holes";
        const std::string other_name = directory.file("other-name.bmp");
        ASSERT_EQ(link(target.c_str(), other_name.c_str()), 0);
        const std::string source = directory.file("s.bmp");
        write_sparse_bmp(source, 2048, 2048, 24);
        const RunResult result = run_tool({source, target, other_name, "0", "0", "0"}, [threads] {
            setenv("COLOUR_TRANSFER_THREADS", threads, 1);
        });
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(read_file_part(target, header.size()), header);
        EXPECT_EQ(data_after(target, 4096), -1);
        EXPECT_EQ(unwritten_extents(target), 0);
        EXPECT_LE(extent_bytes(target), uint64_t{65536});
    }
}

// A bottom-up file of colour-table indices, `table` its colour table, written as its header alone
// and then extended, sparse, to its full size: every pixel index 0. Returns the header.
Bytes write_sparse_table_bmp(const std::string& path, uint32_t width, uint32_t height,
                             uint16_t depth, const std::vector<Rgb>& table) {
    const uint64_t stride = row_stride(depth, width);
    const auto offset = static_cast<uint32_t>(54 + 4 * table.size());
    Bytes header(offset, 0);
    header[0] = 'B';
    header[1] = 'M';
    put_le(header, 2, static_cast<uint32_t>(offset + stride * height), 4);
    put_le(header, 10, offset, 4);
    put_le(header, 14, 40, 4);
    put_le(header, 18, width, 4);
    put_le(header, 22, height, 4);
    put_le(header, 26, 1, 2);
    put_le(header, 28, depth, 2);
    put_le(header, 34, static_cast<uint32_t>(stride * height), 4);
    put_le(header, 46, static_cast<uint32_t>(table.size()), 4);
    for (size_t i = 0; i < table.size(); ++i) {
        header[54 + 4 * i] = table[i].blue;
        header[55 + 4 * i] = table[i].green;
        header[56 + 4 * i] = table[i].red;
    }
    write_file(path, header);
    if (truncate(path.c_str(), static_cast<off_t>(offset + stride * height)) != 0)
        ADD_FAILURE() << "cannot extend " << path;
    return header;
}

// An overwrite of a sparse target of colour-table indices: where index 0, which its holes read
// as, is another colour, every painted pixel in a hole changes, and the holes it fills are
// reserved first: on a file system without room for them the run fails before a byte changes.
// Where index 0 is the colour already, nothing in the holes changes and no block is taken.
TEST(Sparse, AnOverwriteOfATableTargetReservesTheHolesThatItsPaintChanges) {
    SKIP_ON_POSIX_PLATFORM("allocation of blocks ahead of the writes");
    const Rgb red{255, 0, 0};
    const Rgb black{0, 0, 0};
    const auto paint_everywhere = [&](const LoopFileSystem& small) {
        for (const bool index_0_is_red : {false, true}) {
            SCOPED_TRACE(index_0_is_red ? "index 0 is red" : "index 0 is black");
            ScratchDirectory directory(small.mount_point.path);
            // 256 MiB of 8-bit indices, all holes; red everywhere in a sparse 1-bit source.
            const std::string target = directory.file("t.bmp");
            const Bytes header = write_sparse_table_bmp(
                target, 16384, 16384, 8,
                index_0_is_red ? std::vector<Rgb>{red, black} : std::vector<Rgb>{black, red});
            const std::string other_name = directory.file("other-name.bmp");
            ASSERT_EQ(link(target.c_str(), other_name.c_str()), 0);
            const std::string source = directory.file("s.bmp");
            write_sparse_table_bmp(source, 16384, 16384, 1, {red, black});
            const RunResult result = run_tool({source, target, other_name, "255", "0", "0"});
            if (index_0_is_red) {
                EXPECT_EQ(result.exit_status, 0) << result.err;
                EXPECT_LE(extent_bytes(target), uint64_t{65536});
            } else {
                EXPECT_EQ(result.exit_status, 1);
                EXPECT_EQ(result.err, "There was a problem writing the file\n");
            }
            EXPECT_EQ(read_file_part(target, header.size()), header);
            EXPECT_EQ(data_after(target, 4096), -1);
            EXPECT_EQ(unwritten_extents(target), 0);
        }
    };
    if (on_each_loop_file_system({{"ext4", 64}}, paint_everywhere) == 0)
        GTEST_SKIP() << "no loop file system could be mounted here";
}

// A sparse target whose rows are three blocks long, painted in a short run of every third row.
// The holes between painted rows stay holes: the output takes no more disk than the target's own
// blocks and the blocks of the painted runs, for a new output, a replacement and an overwrite.
struct StripedPair {
    static constexpr uint32_t width = 3000; // 12,000 bytes a target row: about three blocks
    static constexpr uint32_t height = 900;
    static constexpr uint32_t run_start = 1000;
    static constexpr uint32_t run_pixels = 60;
    std::string folder;
    std::string source_path = folder + "/s.bmp";
    std::string target_path = folder + "/t.bmp";
    BmpImage source;
    BmpImage target; // the model of the sparse target: its header, then zeros
    uint64_t painted_blocks = 0;

    explicit StripedPair(const std::string& where) : folder(where) {
        BmpSpec spec = bmp_spec(width, height, 24, 17);
        spec.palette = {{0, 0, 255}, {0, 255, 0}};
        source = make_bmp(spec);
        for (uint32_t y = 0; y < height; y += 3)
            for (uint32_t x = run_start; x < run_start + run_pixels; ++x)
                source.set_rgb(x, y, {255, 0, 0});
        write_file(source_path, source.bytes);
        const Bytes header = write_sparse_bmp(target_path, width, height, 32);
        target.width = width;
        target.height = height;
        target.bytes_per_pixel = 4;
        target.offset = static_cast<uint32_t>(header.size());
        target.stride = width * 4;
        target.bytes = header;
        target.bytes.resize(header.size() + uint64_t{target.stride} * height);
        for (uint32_t y = 0; y < height; y += 3) {
            const uint64_t first = target.channel_at(run_start, y) / 4096;
            const uint64_t last = (target.channel_at(run_start + run_pixels, y) - 1) / 4096;
            painted_blocks += last + 1 - first;
        }
    }
    uint64_t bound(uint64_t target_blocks) const { return target_blocks + painted_blocks * 4096; }
};

void expect_holes_kept_between_painted_rows(const std::string& where) {
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        const auto with_threads = [threads] { setenv("COLOUR_TRANSFER_THREADS", threads, 1); };
        for (const char* output_kind : {"new", "replacement", "overwrite"}) {
            SCOPED_TRACE(output_kind);
            ScratchDirectory directory(where);
            const StripedPair pair(directory.path);
            if (allocated(pair.target_path) > (uint64_t{1} << 20))
                GTEST_SKIP() << "this file system keeps no holes";
            const uint64_t target_blocks = extent_bytes(pair.target_path);
            std::string output = directory.file("out.bmp");
            if (std::string(output_kind) == "replacement")
                write_file(output, {'o', 'l', 'd'});
            if (std::string(output_kind) == "overwrite") {
                ASSERT_EQ(link(pair.target_path.c_str(), output.c_str()), 0);
            }
            const RunResult result = run_tool(
                {pair.source_path, pair.target_path, output, "255", "0", "0"}, with_threads);
            ASSERT_EQ(result.exit_status, 0) << result.err;
            EXPECT_EQ(read_file(output), expected_transfer(pair.source, pair.target, {255, 0, 0}));
            EXPECT_LE(extent_bytes(output), pair.bound(target_blocks))
                << pair.painted_blocks << " painted blocks, target " << target_blocks;
        }
    }
}

TEST(Sparse, HolesBetweenPaintedRowsStayHoles) {
    expect_holes_kept_between_painted_rows("");
}

// The same where an overwrite reserves its blocks first, and on the file systems that share
// blocks, where a new output is a clone of the target.
TEST(Sparse, HolesBetweenPaintedRowsStayHolesOnEveryLoopFileSystem) {
    SKIP_ON_POSIX_PLATFORM("allocation of blocks ahead of the writes");
    const int mounted = on_each_loop_file_system(
        {{"ext4", 64}, {"xfs", 400}, {"btrfs", 400}}, [](const LoopFileSystem& system) {
            expect_holes_kept_between_painted_rows(system.mount_point.path);
        });
    if (mounted == 0)
        GTEST_SKIP() << "no loop file system could be mounted here";
}

} // namespace
