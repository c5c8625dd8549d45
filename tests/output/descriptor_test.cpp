// Paths that name a descriptor: what comes through a pipe, a socket or a file that the caller
// handed over, and what happens where the caller held no such descriptor.
#include "colour-transfer/bitmap.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

SKIP_ALL_FOR_WINDOWS_TOOL("paths to descriptors (/dev/fd, /proc/self/fd)");

using Pair = FilePair;

// A thread's own descriptor folder is procfs's, which Linux's platform layer knows and the POSIX
// one, reading /dev/fd alone, does not: those spellings are left out there.
bool known_here(const std::string& path) {
    return !posix_platform || path.find("thread-self") == std::string::npos;
}

// Runs the tool with its standard output on a pipe and returns what came through it. The
// reader stops after `read_limit` bytes and closes its end.
struct PipeResult {
    int exit_status = -1;
    int signal = 0;
    Bytes received;
};

PipeResult run_into_pipe(const std::vector<std::string>& arguments, size_t read_limit = SIZE_MAX) {
    int ends[2];
    if (pipe(ends) != 0)
        std::abort();
    ScratchDirectory streams;
    const pid_t child = spawn_tool(
        arguments, [&] { close(ends[0]); }, "/proc/self/fd/" + std::to_string(ends[1]),
        streams.file("stderr"));
    close(ends[1]);
    PipeResult result;
    uint8_t buffer[65536];
    while (result.received.size() < read_limit) {
        const ssize_t got =
            read(ends[0], buffer, std::min(sizeof buffer, read_limit - result.received.size()));
        if (got <= 0)
            break;
        result.received.insert(result.received.end(), buffer, buffer + got);
    }
    close(ends[0]);
    const RunResult run = wait_tool(child);
    result.exit_status = run.exit_status;
    result.signal = run.signal;
    return result;
}

TEST(Descriptors, PathsThatNameTheStandardOutputWriteIntoThePipe) {
    for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        Pair pair;
        const PipeResult result = run_into_pipe(pair.arguments(name));
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.received, pair.expected);
        EXPECT_EQ(pair.directory.list(), (std::vector<std::string>{"s.bmp", "t.bmp"}));
    }
}

// Under a service manager or inetd, standard output can be a socket, which no path can open
// again: the descriptor paths reach the descriptor the process already holds.
TEST(Descriptors, PathsThatNameASocketOnStandardOutputWriteIntoTheSocket) {
    for (const char* name :
         {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "/proc/thread-self/fd/1"}) {
        if (!known_here(name))
            continue;
        SCOPED_TRACE(name);
        Pair pair;
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        ScratchDirectory streams;
        const pid_t child =
            spawn_tool_onto(pair.arguments(name), ends[1], ends[0], streams.file("stderr"));
        close(ends[1]);
        Bytes received;
        uint8_t buffer[65536];
        for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
            received.insert(received.end(), buffer, buffer + got);
        close(ends[0]);
        EXPECT_EQ(wait_tool(child).exit_status, 0) << read_file(streams.file("stderr")).size();
        EXPECT_EQ(received, pair.expected);
        EXPECT_EQ(pair.directory.list(), (std::vector<std::string>{"s.bmp", "t.bmp"}));
    }
}

// A socket that the caller made non-blocking stays so in the descriptor the tool writes through:
// a reader that starts late must still get every byte, and one that leaves is still an error.
TEST(Descriptors, ANonBlockingSocketWithASlowReaderGetsTheWholeOutput) {
    // Many times a socket's buffer.
    const Pair pair(bmp_spec(1000, 1000, 24, 11), bmp_spec(1000, 1000, 32, 12));
    const std::vector<std::string> arguments = pair.arguments("/dev/stdout");
    for (const bool reader_stays : {true, false}) {
        SCOPED_TRACE(reader_stays ? "a slow reader" : "a reader that leaves");
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        ASSERT_EQ(fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
        ScratchDirectory streams;
        const pid_t child = spawn_tool_onto(arguments, ends[1], ends[0], streams.file("stderr"));
        close(ends[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Bytes received;
        if (reader_stays) {
            uint8_t buffer[65536];
            for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
                received.insert(received.end(), buffer, buffer + got);
        }
        close(ends[0]);
        const RunResult result = wait_tool(child);
        EXPECT_EQ(result.signal, 0);
        if (reader_stays) {
            EXPECT_EQ(result.exit_status, 0) << read_file(streams.file("stderr")).size();
            EXPECT_EQ(received, pair.expected);
        } else {
            EXPECT_EQ(result.exit_status, 1);
            const Bytes error = read_file(streams.file("stderr"));
            EXPECT_EQ(std::string(error.begin(), error.end()),
                      "There was a problem writing the file\n");
        }
    }
}

TEST(Descriptors, ASocketReachedByAnyOtherPathIsRefusedByItsOpen) {
    Pair pair;
    const std::string path = pair.directory.file("socket");
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const RunResult result = run_tool(pair.arguments(path));
    close(listener);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error opening file: No such device or address\n");
}

TEST(Descriptors, ProcessSubstitutionReceivesTheOutput) {
    if (run_program({"bash", "-c", "cat <(true)"}).exit_status != 0)
        GTEST_SKIP() << "bash with process substitution is not available";
    Pair pair;
    const std::string received = pair.directory.file("received.bmp");
    // The tool, through its launcher where it has one, and its two inputs; then the output.
    std::vector<std::string> words = {
        "bash", "-c", "received=$1; shift; \"$@\" >(cat >\"$received\") 255 0 0 && wait $!", "bash",
        received};
    if (tool_launcher[0] != '\0')
        words.push_back(tool_launcher);
    words.insert(words.end(), {COLOUR_TRANSFER_EXE, pair.source_path, pair.target_path});
    const RunResult result = run_program(words);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(received), pair.expected);
}

TEST(Descriptors, AStandardOutputOnARegularFileGetsExactlyTheOutput) {
    Pair pair;
    // Longer than the output, so that what is left past its end would show. Opened here without
    // truncation, as a shell's "1<>" would.
    const std::string file = pair.directory.file("stdout.bmp");
    write_file(file, Bytes(pair.expected.size() + 1000, 'x'));
    const RunResult result = run_tool(pair.arguments("/dev/stdout"), [&file] {
        const int fd = open(file.c_str(), O_WRONLY);
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(127);
    });
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(file), pair.expected);
}

TEST(Descriptors, ADescriptorOnADeletedFileIsWrittenThroughAndNoFileIsCreated) {
    Pair pair;
    const std::string victim = pair.directory.file("victim.bmp");
    write_file(victim, {'o', 'l', 'd'});
    const int fd = open(victim.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(victim.c_str()), 0);
    const RunResult result = run_tool(pair.arguments("/dev/fd/3"), [fd] {
        if (dup2(fd, 3) < 0)
            _exit(127);
    });
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(pair.directory.list(), (std::vector<std::string>{"s.bmp", "t.bmp"}));
    Bytes written(pair.expected.size() + 1);
    const ssize_t got = pread(fd, written.data(), written.size(), 0);
    close(fd);
    ASSERT_EQ(got, static_cast<ssize_t>(pair.expected.size()));
    written.resize(static_cast<size_t>(got));
    EXPECT_EQ(written, pair.expected);
}

TEST(Descriptors, AClosedPipeIsReportedInOneLine) {
    Pair pair;
    const std::string fifo = pair.directory.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    LeavingReader reader(fifo);
    const RunResult result = run_tool(pair.arguments(fifo));
    EXPECT_EQ(reader.finish(), 10u);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "There was a problem writing the file\n");
}

// ---- Descriptors the caller did not hand over ----

// A descriptor path may lead only to a descriptor that the caller held. Where the caller left
// one closed, the run's own inputs take the lowest free numbers: a path naming it would reach
// the source or the target, and overwrite it.
struct UnheldCase {
    const char* output;
    int closed;          // the standard descriptor the caller closed, or -1
    const char* threads; // COLOUR_TRANSFER_THREADS
};

TEST(Descriptors, APathToADescriptorTheCallerDidNotHoldIsRefusedAndNothingIsWritten) {
    // 0 to 2 are open in the child, and nothing else: the source takes 3 and the target 4.
    const UnheldCase cases[] = {
        {"/dev/stdout", 1, "1"},
        {"/dev/stderr", 2, "1"},
        {"/dev/fd/1", 1, "4"},
        {"/dev/stdin", 0, "1"},
        {"/proc/self/fd/0", 0, "4"},
        {"/dev/fd/4", -1, "1"},
        {"/dev//fd/4", -1, "4"},
        {"/dev/fd/./4", -1, "1"},
        {"/dev/fd/3", -1, "4"},
        {"/proc/self/fd/4", -1, "1"},
        {"/proc/thread-self/fd/3", -1, "4"},
        {"/proc/self/../self/fd/4", -1, "1"},
    };
    for (const UnheldCase& test : cases) {
        if (!known_here(test.output))
            continue;
        SCOPED_TRACE(std::string(test.output) + " with " + std::to_string(test.closed) +
                     " closed, threads " + test.threads);
        Pair pair;
        const RunResult result = run_tool(pair.arguments(test.output), [&test] {
            setenv("COLOUR_TRANSFER_THREADS", test.threads, 1);
            if (test.closed >= 0)
                close(test.closed);
        });
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.signal, 0);
        // With standard error closed, the line is lost; the exit status still tells.
        if (test.closed != 2) {
            EXPECT_EQ(result.err, "Error opening file: Bad file descriptor\n");
        }
        EXPECT_TRUE(pair.untouched());
    }
}

// The module cannot count on its caller to fill closed descriptors: a program that calls it with
// a descriptor free, by any name of its own descriptor folder, gets the same refusal.
TEST(Descriptors, TheLibraryRefusesADescriptorThatItsOwnInputWouldTake) {
    Pair pair;
    const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    close(next);
    const std::string names[] = {
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(next),
        "/dev/fd/" + std::to_string(next + 1),
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(bitmap_transfer_colour(pair.source_path.c_str(), pair.target_path.c_str(),
                                         name.c_str(), 255, 0, 0),
                  BITMAP_ERROR_OPENING_FILE);
        EXPECT_EQ(errno, EBADF);
        EXPECT_TRUE(pair.untouched());
    }
}

TEST(Descriptors, APathIsADescriptorPathByTheFolderTheKernelOpens) {
    const int held = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string number = std::to_string(held);
    const std::string named[] = {"/dev/fd/" + number,
                                 "/dev//fd/" + number,
                                 "/dev/fd/./" + number,
                                 "/proc/self/fd/" + number,
                                 "/proc/thread-self/fd/" + number,
                                 "/proc/" + std::to_string(getpid()) + "/fd/" + number};
    for (const std::string& path : named) {
        if (known_here(path)) {
            EXPECT_EQ(bitmap_path_descriptor(path.c_str()), held) << path;
        }
    }
    EXPECT_EQ(bitmap_path_descriptor("/dev/stdout"), 1);
    EXPECT_EQ(bitmap_path_descriptor("/dev/stdin"), 0);
    EXPECT_EQ(bitmap_path_descriptor("/dev/stderr"), 2);
    // Another process's descriptors, names procfs does not have, and paths through a descriptor.
    for (const char* path : {"/proc/1/fd/0", "/dev/fd/04", "/dev/fd/+4", "/dev/fd/", "/dev/fd",
                             "/dev/null", "out.bmp", "/dev/fd/99999999999", ""})
        EXPECT_EQ(bitmap_path_descriptor(path), -1) << path;
    close(held);
}

// /dev/fd/9/name, with 9 a directory, names a file in that directory: an existing file there is
// replaced, as anywhere else, not overwritten as though a descriptor had been handed over.
TEST(Descriptors, AFileReachedThroughADescriptorOfADirectoryIsAnOrdinaryPath) {
    Pair pair;
    const std::string output = pair.directory.file("out.bmp");
    write_file(output, {'o', 'l', 'd'});
    struct stat before {};
    ASSERT_EQ(stat(output.c_str(), &before), 0);
    const std::string folder = pair.directory.path;
    const RunResult result = run_tool(pair.arguments("/dev/fd/9/out.bmp"), [&folder] {
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || dup2(fd, 9) < 0)
            _exit(127);
    });
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(output), pair.expected);
    struct stat after {};
    ASSERT_EQ(stat(output.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "overwritten instead of replaced";
}

} // namespace
