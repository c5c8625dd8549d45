/*
 * Builds bitmaps from a specification, works out the bytes that a colour transfer between two of
 * them must give, and runs the tool as a child process. make_bmp draws through an image's colour
 * masks, and expected_transfer compares and writes pixels through the same masks. spawn_tool and
 * spawn_traced fork and exec; wait_tool must then collect the child, and run_tool and run_traced
 * do both before reading back its streams. Scratch directories hold the files and remove them when
 * destroyed. A file that cannot be written aborts the run, while one that cannot be read fails the
 * test.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// Writes the low `count` bytes of the value, lowest first: 0x1234 with a count of 2 gives 34 12.
// `count` is at most 4, since a 32-bit value cannot be shifted further, and at() throws rather
// than write past the end.
void put_le(Bytes& bytes, size_t at, uint32_t value, int count) {
    for (int i = 0; i < count; ++i)
        bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

// The first colour is the one that FilePair transfers, and make_bmp puts it in the first pixel.
// {255, 0, 1} differs from it by one step of blue, so a match that is not exact shows up.
std::vector<Rgb> default_palette() {
    return {{255, 0, 0}, {0, 128, 255}, {12, 12, 12}, {255, 0, 1}, {0, 0, 0}, {255, 255, 0}};
}

BmpSpec bmp_spec(uint32_t width, uint32_t height, uint16_t depth, uint32_t seed) {
    BmpSpec spec;
    spec.width = width;
    spec.height = height;
    spec.depth = depth;
    spec.seed = seed;
    return spec;
}

namespace {

// Gives 8 for 0xFF00, and 32 for an empty mask, a distance that no 32-bit word may be shifted by.
int lowest_bit(uint32_t mask) {
    int shift = 0;
    while (shift < 32 && (mask >> shift & 1) == 0)
        ++shift;
    return shift;
}

// Masks this model can draw with: 8 contiguous bits each, within the pixel, apart.
bool is_drawable(const std::array<uint32_t, 4>& masks, uint32_t depth) {
    for (int c = 0; c < 3; ++c) {
        // The test for an empty mask comes before the shift, which would be by 32. At depth 24,
        // 0x00FF0000 has shift 16 and 16 + 8 fits; at depth 16 it does not.
        const int shift = lowest_bit(masks[c]);
        if (masks[c] == 0 || masks[c] >> shift != 0xFF || shift + 8 > static_cast<int>(depth))
            return false;
    }
    return (masks[0] & masks[1]) == 0 && (masks[0] & masks[2]) == 0 && (masks[1] & masks[2]) == 0;
}

} // namespace

// Joins the pixel's bytes with the first as the lowest: 01 02 03 gives 0x030201. With three bytes
// to a pixel the top byte of the word stays 0.
uint32_t BmpImage::pixel_word(uint32_t x, uint32_t y) const {
    const uint64_t at = channel_at(x, y);
    uint32_t word = 0;
    for (uint32_t k = 0; k < bytes_per_pixel; ++k)
        word |= uint32_t{bytes.at(at + k)} << (8 * k);
    return word;
}

Rgb BmpImage::rgb(uint32_t x, uint32_t y) const {
    const uint32_t word = pixel_word(x, y);
    // The cast cuts off whatever lies above the channel's eight bits, so the mask serves only for
    // its position. This holds for masks of eight contiguous bits.
    const auto channel = [&](int c) {
        return static_cast<uint8_t>(word >> lowest_bit(colour_masks[c]));
    };
    return {channel(0), channel(1), channel(2)};
}

void BmpImage::set_rgb(uint32_t x, uint32_t y, Rgb colour) {
    uint32_t word = pixel_word(x, y);
    const uint8_t values[3] = {colour.red, colour.green, colour.blue};
    // Only the bits under a mask are replaced. A fourth byte that belongs to no colour keeps its
    // value, which expected_transfer relies on to leave the rest of a target pixel as it was.
    for (int c = 0; c < 3; ++c)
        word = (word & ~colour_masks[c]) | uint32_t{values[c]} << lowest_bit(colour_masks[c]);
    const uint64_t at = channel_at(x, y);
    for (uint32_t k = 0; k < bytes_per_pixel; ++k)
        bytes.at(at + k) = static_cast<uint8_t>(word >> (8 * k));
}

// The same specification always gives the same bytes: one generator, seeded from it, makes the
// noise first and then picks the colours, so another draw in between would change the images that
// follow it.
BmpImage make_bmp(const BmpSpec& spec) {
    std::mt19937 random(spec.seed);
    // The noise runs from 1 to 255 and is never 0, so a byte that was cleared instead of copied
    // differs from the one expected.
    auto noise = [&] { return static_cast<uint8_t>(1 + random() % 255); };

    BmpImage image;
    image.width = spec.width;
    image.height = spec.height;
    image.top_down = spec.top_down;
    image.bytes_per_pixel = spec.depth / 8u;
    // Rows are padded to a multiple of four bytes: three pixels of 24 bits make 72 bits, (72 + 31)
    // / 32 is 3, and the stride is 12 bytes for 9 of colour.
    image.stride = (uint32_t{spec.depth} * spec.width + 31) / 32 * 4;
    const bool bit_fields = spec.compression == 3 || spec.compression == 6;
    const bool alpha_mask = spec.info_header_size >= 56 || spec.compression == 6;
    // With a 40-byte header the masks follow it and push the pixels back by 12 or 16 bytes. Longer
    // headers hold the masks themselves, so nothing is added for them.
    const uint32_t masks_after_header =
        bit_fields && spec.info_header_size == 40 ? (alpha_mask ? 16 : 12) : 0;
    // A 40-byte header with three masks, no colour table and no gap puts the pixels at 14 + 40 +
    // 12 = 66.
    image.offset =
        14 + spec.info_header_size + masks_after_header + 4 * spec.colour_table_entries + spec.gap;
    const size_t size = image.offset + size_t{image.stride} * spec.height + spec.trailing;

    Bytes& bytes = image.bytes;
    bytes.resize(size);
    // Everything starts as noise and the known fields are written over it, so row padding, the
    // gap, the colour table, trailing bytes and unset header fields all hold values that a copy
    // must keep.
    for (uint8_t& byte : bytes)
        byte = noise();
    bytes[0] = 'B';
    bytes[1] = 'M';
    put_le(bytes, 2, static_cast<uint32_t>(size), 4);
    put_le(bytes, 10, image.offset, 4);
    put_le(bytes, 14, spec.info_header_size, 4);
    // The 12-byte header has 16-bit sizes, which moves the plane count and depth to other places
    // than in the longer ones. It has no sign for the height, so top_down is not recorded in its
    // bytes.
    if (spec.info_header_size == 12) {
        put_le(bytes, 18, spec.width, 2);
        put_le(bytes, 20, spec.height, 2);
        put_le(bytes, 22, 1, 2);
        put_le(bytes, 24, spec.depth, 2);
    } else {
        put_le(bytes, 18, spec.width, 4);
        // A top-down image has a negative height, formed here in unsigned arithmetic: a height of
        // 2 is stored as 0xFFFFFFFE.
        put_le(bytes, 22, spec.top_down ? 0u - spec.height : spec.height, 4);
        put_le(bytes, 26, 1, 2);
        put_le(bytes, 28, spec.depth, 2);
        // A field is written only where the header is long enough to hold it. A 16-byte header
        // ends at byte 30, just where the compression would begin.
        if (spec.info_header_size >= 20)
            put_le(bytes, 30, spec.compression, 4);
        // The colour count, which decoders use to find the end of the colour table.
        if (spec.info_header_size >= 40)
            put_le(bytes, 46, spec.colour_table_entries, 4);
    }
    if (bit_fields) {
        // The masks begin at byte 54 whether they follow a 40-byte header or lie inside a longer
        // one. One that would run past the end of a small file is left out, as put_le would throw.
        for (size_t c = 0; c < (alpha_mask ? 4u : 3u); ++c)
            if (54 + 4 * c + 4 <= bytes.size())
                put_le(bytes, 54 + 4 * c, spec.masks[c], 4);
        // Masks that cannot be drawn with still go into the header, but the image keeps the masks
        // it began with, so that set_rgb works on whole channels.
        if (is_drawable(spec.masks, spec.depth))
            image.colour_masks = {spec.masks[0], spec.masks[1], spec.masks[2]};
    }
    // Other depths are only for refusals: their pixel bytes stay noise.
    if (spec.depth != 24 && spec.depth != 32)
        return image;
    // The palette must hold at least one colour, as its size is the divisor here.
    for (uint32_t y = 0; y < spec.height; ++y)
        for (uint32_t x = 0; x < spec.width; ++x)
            image.set_rgb(x, y, spec.palette[random() % spec.palette.size()]);
    // The first pixel always has the first colour, so that even a one-pixel image has a match.
    if (spec.width != 0 && spec.height != 0)
        image.set_rgb(0, 0, spec.palette[0]);
    return image;
}

// Takes the header at its word and checks none of its values; only a file too short for a field
// that is read makes at() throw. The whole file is kept in `bytes`, so pixels are read from it in
// place.
BmpImage parse_bmp(const Bytes& bytes) {
    const auto field = [&](size_t at, int count) {
        uint32_t value = 0;
        // Goes from the highest byte down, the reverse of put_le: 34 12 is read as 0x12 and then
        // 0x1234.
        for (int i = count - 1; i >= 0; --i)
            value = value << 8 | bytes.at(at + static_cast<size_t>(i));
        return value;
    };
    BmpImage image;
    image.bytes = bytes;
    image.offset = field(10, 4);
    const uint32_t header_size = field(14, 4);
    uint32_t depth = 0;
    if (header_size == 12) {
        image.width = field(18, 2);
        image.height = field(20, 2);
        depth = field(24, 2);
    } else {
        image.width = field(18, 4);
        const int32_t height = static_cast<int32_t>(field(22, 4));
        image.top_down = height < 0;
        // The negation is done in 64 bits because the lowest 32-bit height, -2147483648, has no
        // positive counterpart in 32.
        image.height = static_cast<uint32_t>(height < 0 ? -int64_t{height} : height);
        depth = field(28, 2);
        const uint32_t compression = field(30, 4);
        // Byte 54 serves both layouts, as in make_bmp. Without bit fields the image keeps its
        // default masks.
        if (compression == 3 || compression == 6)
            image.colour_masks = {field(54, 4), field(58, 4), field(62, 4)};
    }
    image.bytes_per_pixel = depth / 8;
    image.stride = (depth * image.width + 31) / 32 * 4;
    return image;
}

// Starts from a copy of the target, so its header, padding and trailing bytes are expected
// unchanged. Only the area that both images cover is compared: a 4 by 2 source and a 3 by 5 target
// share 3 by 2 pixels.
Bytes expected_transfer(const BmpImage& source, const BmpImage& target, Rgb colour) {
    BmpImage result = target;
    for (uint32_t y = 0; y < std::min(source.height, target.height); ++y)
        for (uint32_t x = 0; x < std::min(source.width, target.width); ++x)
            if (source.rgb(x, y) == colour)
                result.set_rgb(x, y, colour);
    return result.bytes;
}

// A file that cannot be read fails the test that reads it, naming it: an empty result would
// pass for a file that was written empty, and a missing one is asked with file_exists.
Bytes read_file(const std::string& path) {
    // Cleared so that the message cannot give the reason of some earlier failure.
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
        // The bytes are taken before the stream's state is tested, because the last, short read
        // also ends the loop. A file of 70000 bytes comes as 65536 and then 4464.
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + in.gcount());
    } while (in);
    // Only the bad bit means an error here; reaching the end sets the fail bit as well.
    if (in.bad())
        ADD_FAILURE() << "cannot read " << path << ": " << std::strerror(errno);
    return bytes;
}

Bytes write_sparse_bmp(const std::string& path, uint32_t width, uint32_t height, uint16_t depth) {
    // An image of no pixels gives just the header, and the real width and height are then written
    // over its zeros. The fixed seed keeps its noise the same from run to run.
    Bytes header = make_bmp(bmp_spec(0, 0, depth, 5)).bytes;
    put_le(header, 18, width, 4);
    put_le(header, 22, height, 4);
    write_file(path, header);
    // Computed in 64 bits, since these images may pass 4 GiB: 40000 by 40000 pixels at 24 bits
    // have a stride of 120000 and take 4800000000 bytes.
    const uint64_t stride = (uint64_t{depth} * width + 31) / 32 * 4;
    std::error_code failed;
    // Lengthening the file adds pixels that read as zero without writing them, which on a file
    // system with sparse files takes almost no space.
    std::filesystem::resize_file(path, header.size() + stride * height, failed);
    if (failed)
        std::abort();
    return header;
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
    // A file that ends early gives fewer bytes than asked for, and none where the offset lies past
    // its end; neither fails the test.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Flushed before the check, so that an error in writing the last buffered bytes is seen here
    // and not lost in the destructor.
    if (!out.flush())
        std::abort();
}

bool file_exists(const std::string& path) {
    // symlink_status does not follow a link, so a link that points to nothing still counts as
    // existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

// Tells whether a path still names the same file or another put in its place. 0 means that it
// could not be found out, so two zeros do not show the same file. Numbers compare only within one
// file system.
uint64_t file_identity(const std::string& path) {
#if defined(_WIN32)
    // Sharing is allowed in full so that the query does not get in the way of others using the
    // file, and the backup flag lets a folder be opened too.
    const HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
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

ScratchDirectory::ScratchDirectory(const std::string& base) {
    const std::filesystem::path parent =
        base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
#if defined(_WIN32)
    // No mkdtemp: a random name, taken only where it is new.
    std::random_device random;
    // create_directory is false for a name already taken, which leads to another try. A parent
    // that can never be written to would repeat for ever, so the failure at attempt 101 aborts.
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
    // mkdtemp replaces the Xs in place and creates the folder for its owner alone; FilePair widens
    // that where another user must get in.
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    path = pattern;
#endif
}

ScratchDirectory::~ScratchDirectory() {
    // Errors are collected and dropped, since a destructor must not throw and a test may have
    // removed the folder already. Permissions are restored for the folder and those directly in
    // it, not for any deeper.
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

std::vector<std::string> ScratchDirectory::list() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    // The iterator has no set order, so the names are sorted for callers that compare them with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// ---- The tool as a process (Unix: fork, exec, wait) ----
#if !defined(_WIN32)

namespace {

std::string slurp_and_remove(const std::string& path) {
    Bytes bytes = read_file(path);
    std::remove(path.c_str());
    return std::string(bytes.begin(), bytes.end());
}

// Standard streams for a child: input from /dev/null, output and errors to the two paths.
// The tool gets 0 to 2 and nothing else: the originals close at exec, so no descriptor a test
// did not mean to hand over is left open in the child.
void redirect_streams(const std::string& out_path, const std::string& err_path) {
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The copies that dup2 makes at 0 to 2 do not inherit close-on-exec, so they alone outlive the
    // exec. Status 127 is also what a failed exec gives.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(127);
    // Nor any that the test runner left open in this process.
    for (int fd = 3; fd < 1024; ++fd)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
}

} // namespace

pid_t spawn_tool(const std::vector<std::string>& arguments, const std::function<void()>& in_child,
                 const std::string& out_path, const std::string& err_path) {
    std::vector<char*> argv;
    std::string launcher = tool_launcher;
    std::string program = COLOUR_TRANSFER_EXE;
    if (!launcher.empty())
        argv.push_back(launcher.data());
    argv.push_back(program.data());
    // exec wants pointers to writable text, so the arguments are copied. The copies must not be
    // changed or moved once argv points into them.
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Opened here, before any `in_child` drops privileges, and started with fexecve, so that a
    // test may run the tool as another user even from a checkout in a folder that the user
    // cannot enter: only the executable's own mode is checked then, not the folders above it.
    // A launcher (a script that starts wine, for the Windows build) is started by its path: the
    // interpreter of a script could not open it through a descriptor closed at exec.
    const int executable = launcher.empty() ? open(COLOUR_TRANSFER_EXE, O_RDONLY | O_CLOEXEC) : -1;
    const pid_t child = fork();
    if (child == 0) {
        redirect_streams(out_path, err_path);
        // Runs after the streams are set, so the output files are opened with the runner's own
        // rights, and `in_child` may still replace a stream, as spawn_tool_onto does.
        if (in_child)
            in_child();
        if (executable >= 0)
            fexecve(executable, argv.data(), environ);
        else if (!launcher.empty())
            execv(launcher.c_str(), argv.data());
        // Reached only when nothing could be started. _exit leaves out the exit handlers and
        // buffered output that the child inherited from the test runner.
        _exit(127);
    }
    if (executable >= 0)
        close(executable);
    return child;
}

std::string strace_problem() {
    if (windows_tool)
        return "the Windows build runs under wine, whose own calls strace would trace";
    // Traces a real program, because an installed strace may still be refused the right to trace,
    // as in some containers.
    if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0)
        return "strace is not installed or cannot trace here (apt-get install strace)";
    return "";
}

pid_t spawn_traced(const std::vector<std::string>& strace_options,
                   const std::vector<std::string>& arguments, const std::string& trace_log,
                   const std::function<void()>& in_child, const std::string& out_path,
                   const std::string& err_path) {
    std::vector<std::string> words = {"strace", "-f", "-qq", "-o", trace_log};
    words.insert(words.end(), strace_options.begin(), strace_options.end());
    // Ends strace's own options, so that what follows is taken as the command and its arguments.
    words.push_back("--");
    words.push_back(COLOUR_TRANSFER_EXE);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        redirect_streams(out_path, err_path);
        // LeakSanitizer cannot run under a tracer; leaks are not what these tests are about.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        if (in_child)
            in_child();
        execvp("strace", argv.data());
        _exit(127);
    }
    return child;
}

RunResult run_traced(const std::vector<std::string>& strace_options,
                     const std::vector<std::string>& arguments, const std::string& trace_log,
                     const std::function<void()>& in_child) {
    ScratchDirectory streams;
    const std::string out_path = streams.file("stdout");
    const std::string err_path = streams.file("stderr");
    // The streams are read only after the child has ended, when they are complete. The trace log
    // stays for the caller to read.
    RunResult result =
        wait_tool(spawn_traced(strace_options, arguments, trace_log, in_child, out_path, err_path));
    result.out = slurp_and_remove(out_path);
    result.err = slurp_and_remove(err_path);
    return result;
}

pid_t spawn_tool_onto(const std::vector<std::string>& arguments, int descriptor, int other_end,
                      const std::string& err_path) {
    return spawn_tool(
        arguments,
        [descriptor, other_end] {
            // The child gives up its copy of the other end. While it held one, a pipe whose reader
            // the test has closed would not count as broken.
            close(other_end);
            if (dup2(descriptor, 1) < 0)
                _exit(127);
        },
        "/dev/null", err_path);
}

RunResult wait_tool(pid_t child) {
    RunResult result;
    // -1 (a failed fork) or 0 would wait for any child of the test, another test's too.
    if (child <= 0) {
        ADD_FAILURE() << "no child to wait for (process id " << child << "): the fork failed";
        return result;
    }
    int status = 0;
    // A signal that reaches the test runner can interrupt the wait, which is then taken up again;
    // any other error is reported.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "cannot wait for child " << child << ": " << std::strerror(errno);
            return result;
        }
    }
    // Just one of the two is set: a tool ended by signal 9 gives signal 9 and leaves exit_status
    // at -1, so it cannot pass for a normal exit.
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

RunResult run_tool(const std::vector<std::string>& arguments,
                   const std::function<void()>& in_child) {
    // The streams have a folder of their own, so they do not appear when a test lists the folder
    // that the tool worked in.
    ScratchDirectory streams;
    const std::string out_path = streams.file("stdout");
    const std::string err_path = streams.file("stderr");
    RunResult result = wait_tool(spawn_tool(arguments, in_child, out_path, err_path));
    result.out = slurp_and_remove(out_path);
    result.err = slurp_and_remove(err_path);
    return result;
}

void drop_privileges() {
    if (geteuid() != 0)
        return;
    // setuid comes last because the two calls before it need root. _exit ends only the child that
    // this runs in, with a status that unprivileged_run_problem looks for.
    if (setgroups(0, nullptr) != 0 || setgid(unprivileged_id) != 0 || setuid(unprivileged_id) != 0)
        _exit(126);
}

std::string unprivileged_run_problem() {
    if (geteuid() != 0)
        return "";
    if (windows_tool)
        return "the Windows build runs in a wine prefix of root's own, which nobody may not use";
    // Starts the tool for real as the other user, which covers the change of user and the
    // executable's mode at once.
    const RunResult probe = run_tool({"--version"}, drop_privileges);
    if (probe.exit_status == 0)
        return "";
    if (probe.exit_status == 126)
        return "cannot become the user nobody here";
    return "the user nobody cannot run " + std::string(COLOUR_TRANSFER_EXE) + " (exit status " +
           std::to_string(probe.exit_status) + ")";
}

#endif

// The expected bytes are worked out for red, the same colour that arguments() passes, so the two
// must be changed together.
FilePair::FilePair(const BmpSpec& source_spec, const BmpSpec& target_spec)
    : source(make_bmp(source_spec)), target(make_bmp(target_spec)),
      expected(expected_transfer(source, target, Rgb{255, 0, 0})) {
    namespace fs = std::filesystem;
    const fs::perms readable =
        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    // Others may list and enter the folder and read the two files, but not write, so that the tool
    // can also be run as an unprivileged user.
    fs::permissions(directory.path, fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    write_file(source_path, source.bytes);
    write_file(target_path, target.bytes);
    // Set outright, because the umask may have withheld the read permission when the files were
    // created.
    fs::permissions(source_path, readable | fs::perms::owner_write);
    fs::permissions(target_path, readable | fs::perms::owner_write);
}

std::vector<std::string> FilePair::arguments(const std::string& output) const {
    return {source_path, target_path, output, "255", "0", "0"};
}

bool FilePair::untouched() const {
    // The list must match as a whole, so an output or a temporary file left behind counts as a
    // change even where both inputs are intact.
    return read_file(source_path) == source.bytes && read_file(target_path) == target.bytes &&
           directory.list() == std::vector<std::string>{"s.bmp", "t.bmp"};
}

#if !defined(_WIN32)
// Reads up to `count` bytes in its own thread and then closes the path, so that a writer to a FIFO
// can lose its reader part way. The path is captured by value because the thread may outlast the
// constructor's argument.
LeavingReader::LeavingReader(const std::string& path, size_t count)
    : thread([this, path, count] {
          const int fd = open(path.c_str(), O_RDONLY);
          if (fd < 0)
              return;
          Bytes bytes(count);
          size_t got = 0;
          // A pipe may hand over fewer bytes than asked for, so reading goes on until the count is
          // reached. The end of the data and an error both stop it early.
          while (got < count) {
              const ssize_t part = read(fd, bytes.data() + got, count - got);
              if (part <= 0)
                  break;
              got += static_cast<size_t>(part);
          }
          taken = got;
          close(fd);
      }) {}

LeavingReader::~LeavingReader() {
    finish();
}

size_t LeavingReader::finish() {
    // Joining makes the thread's write to `taken` visible here, and waits as long as the reader
    // does. The check lets the destructor call this again after a test has done so; a std::thread
    // destroyed unjoined would end the program.
    if (thread.joinable())
        thread.join();
    return taken;
}

#endif

std::vector<std::string> colour_arguments(Rgb colour) {
    // to_string takes the 8-bit values as integers, so 255 becomes the text "255" and not a
    // character.
    return {std::to_string(colour.red), std::to_string(colour.green), std::to_string(colour.blue)};
}

std::vector<std::string> arguments(const std::string& source, const std::string& target,
                                   const std::string& output,
                                   const std::vector<std::string>& colour) {
    std::vector<std::string> all = {source, target, output};
    all.insert(all.end(), colour.begin(), colour.end());
    return all;
}

void expect_success(const RunResult& result) {
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

void expect_failure(const RunResult& result, const std::string& message) {
    // The status must be exactly 1, so a crash (-1) or a tool that could not be started (127) does
    // not pass for a refusal.
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, message + "\n");
}

// Returns the names beyond the expected ones, in sorted order. An expected name that is missing is
// not reported.
std::vector<std::string> others(const ScratchDirectory& directory,
                                const std::vector<std::string>& expected) {
    std::vector<std::string> extra;
    for (const std::string& name : directory.list())
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
            extra.push_back(name);
    return extra;
}

std::string text_of(const std::string& path) {
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

#if !defined(_WIN32)
void set_limit(int resource, unsigned long long value) {
    // The hard limit is lowered with the soft one, so a tool without privileges cannot raise it
    // again.
    const struct rlimit limit = {static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    if (setrlimit(resource, &limit) != 0)
        _exit(125);
}

bool set_append_only(const std::string& folder, bool on) {
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    int flags = 0;
    bool done = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // Changes the one bit in the flags just read, so that turning append-only on and off again
        // leaves the folder's others in place.
        flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
        done = ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(descriptor);
    return done;
}

namespace {

// Runs a program by its name, with no shell between (the paths are words as they are), its
// streams on /dev/null: whether it ran and exited 0.
bool run_quietly(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
            _exit(127);
        // The name is looked up on the PATH. A program that is not installed ends the child with
        // 127, which the caller sees as false, just like a program that failed.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return wait_tool(child).exit_status == 0;
}

} // namespace

LoopFileSystem::LoopFileSystem(const std::string& type, uint64_t megabytes) {
    if (geteuid() != 0) {
        problem = "needs root to mount a file system";
        return;
    }
    const std::string image = image_folder.file(type + ".img");
    std::vector<std::string> make =
        type == "xfs"     ? std::vector<std::string>{"mkfs.xfs", "-q", "-m", "reflink=1"}
        : type == "btrfs" ? std::vector<std::string>{"mkfs.btrfs", "-q"}
                          : std::vector<std::string>{"mkfs.ext4", "-q", "-F"};
    make.push_back(image);
    write_file(image, {});
    std::error_code failed;
    std::filesystem::resize_file(image, megabytes << 20, failed);
    // Each step needs the one before it: mkfs needs an image of full size, and mount needs a file
    // system in it. A failure at any of them leaves `mounted` false.
    if (failed || !run_quietly(make) ||
        !run_quietly({"mount", "-o", "loop", image, mount_point.path})) {
        problem = "cannot make and mount a loop " + type + " file system here (its mkfs, loop " +
                  "devices; apt-get install xfsprogs btrfs-progs)";
        return;
    }
    mounted = true;
}

LoopFileSystem::~LoopFileSystem() {
    // The unmounting must come before the two scratch folders are destroyed, which happens after
    // this body. A failure is only printed, as a destructor has no result to return.
    if (mounted && !run_quietly({"umount", mount_point.path}))
        std::fprintf(stderr, "could not unmount %s\n", mount_point.path.c_str());
}

uint64_t LoopFileSystem::free_bytes() const {
    struct statvfs status {};
    statvfs(mount_point.path.c_str(), &status);
    return uint64_t{status.f_bavail} * status.f_frsize;
}
#endif
