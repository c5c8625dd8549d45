// Faults around the command: failing writes, kills in the middle of a save, exhausted memory,
// truncated files, and permissions. In each, what matters is what is left at the output path.
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_ADDRESS_SANITIZER 1
#endif

std::vector<std::string> arguments(const std::string& source, const std::string& target,
                                   const std::string& output) {
    return {source, target, output, "255", "0", "0"};
}

void set_limit(int resource, rlim_t bytes) {
    const struct rlimit limit = {bytes, bytes};
    if (setrlimit(resource, &limit) != 0)
        _exit(125);
}

// The directory's entries other than the given names: leftovers such as temporary files.
std::vector<std::string> others(const ScratchDirectory& directory,
                                const std::vector<std::string>& expected) {
    std::vector<std::string> extra;
    for (const std::string& name : directory.list())
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
            extra.push_back(name);
    return extra;
}

// A 200 x 100 24-bit source and a 32-bit target.
FilePair small_pair() {
    return FilePair(bmp_spec(200, 100, 24, 1), bmp_spec(200, 100, 32, 2));
}

TEST(WriteFault, FileSizeLimitDuringAnInPlaceSaveKeepsTheTargetAndLeavesNoTemporaryFile) {
    const FilePair pair = small_pair();
    // Past the limit write() fails with EFBIG; without care SIGXFSZ would kill the process first.
    const RunResult result = run_tool(pair.arguments(pair.target_path),
                                      [] { set_limit(RLIMIT_FSIZE, 16384); });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "There was a problem writing the file\n");
    EXPECT_TRUE(pair.untouched());
}

// With no descriptor left for the output's folder, the replacement cannot be made safely; it must
// not give way to a rewrite in place, whose later failure would leave part old, part new bytes.
TEST(WriteFault, AFolderThatCannotBeOpenedIsReportedBeforeAnExistingOutputChanges) {
    const FilePair pair = small_pair();
    const std::string output = pair.directory.file("out.bmp");
    const Bytes old(5000, 'o');
    write_file(output, old);
    // 0 to 2, the two inputs and the output: no descriptor is left for the folder.
    const RunResult result = run_tool(pair.arguments(output), [] {
        setenv("COLOUR_TRANSFER_THREADS", "1", 1);
        set_limit(RLIMIT_NOFILE, 6);
    });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error opening file: " + std::string(std::strerror(EMFILE)) + "\n");
    EXPECT_EQ(read_file(output), old);
    EXPECT_EQ(others(pair.directory, {"s.bmp", "t.bmp", "out.bmp"}), std::vector<std::string>{});
}

// A square pair painted in place, and how long one whole run takes here, so that kills and
// signals can land across all of it.
struct InPlacePair {
    ScratchDirectory directory;
    BmpImage source;
    BmpImage target;
    Bytes painted;
    std::string output = directory.file("t.bmp");
    std::vector<std::string> args;
    double window_us = 0;

    InPlacePair(uint32_t side, uint32_t seed)
        : source(make_bmp(bmp_spec(side, side, 24, seed))),
          target(make_bmp(bmp_spec(side, side, 24, seed + 1))),
          painted(expected_transfer(source, target, {255, 0, 0})) {
        write_file(directory.file("s.bmp"), source.bytes);
        args = arguments(directory.file("s.bmp"), output, output);
        write_file(output, target.bytes);
        const auto start = std::chrono::steady_clock::now();
        const bool ran = run_tool(args).exit_status == 0;
        window_us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        EXPECT_TRUE(ran);
        EXPECT_EQ(read_file(output), painted);
    }
    // What the folder holds beyond the pair: a temporary file, if anything.
    std::vector<std::string> leftovers() const { return others(directory, {"s.bmp", "t.bmp"}); }

    // The run has made the file that becomes the output: it holds a file in the folder other
    // than the pair, named (a temporary name) or not (an unnamed file, "#inode (deleted)").
    bool saving(pid_t child) const {
        const std::string descriptors = "/proc/" + std::to_string(child) + "/fd";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(descriptors, error)) {
            std::error_code unreadable;
            const std::string file = std::filesystem::read_symlink(entry, unreadable).string();
            if (file.rfind(directory.path + "/", 0) == 0 && file != directory.file("s.bmp") &&
                file != directory.file("t.bmp"))
                return true;
        }
        return false;
    }
};

TEST(WriteFault, KilledAtRandomMomentsTheOutputIsAlwaysTheOldOrTheWholeNewFile) {
    InPlacePair pair(2000, 3);

    // Half the kills land at random moments of the whole run; the other half at random moments
    // of the save itself, which starts when the run holds its new file. A killed save can leave
    // a temporary name behind; it is never the output path itself.
    std::mt19937 random(7);
    double save_window_us = 4000;
    int killed = 0;
    int during_save = 0;
    constexpr int attempts = 40;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        write_file(pair.output, pair.target.bytes);
        const pid_t child = spawn_tool(pair.args);
        bool exited = false;
        bool saving = false;
        double window = pair.window_us;
        if (attempt % 2 == 1) {
            while (!(saving = pair.saving(child)) && !exited) {
                siginfo_t info{};
                // Looks without reaping: the kill below must still find the process.
                exited = waitid(P_PID, static_cast<id_t>(child), &info,
                                WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         info.si_pid == child;
            }
            window = save_window_us;
        }
        const auto delay = std::chrono::microseconds(static_cast<int64_t>(
            window * std::uniform_real_distribution<double>(0.0, 1.0)(random)));
        std::this_thread::sleep_for(delay);
        kill(child, SIGKILL);
        const bool was_killed = wait_tool(child).signal == SIGKILL;
        killed += was_killed ? 1 : 0;
        during_save += was_killed && saving ? 1 : 0;
        if (!was_killed && attempt % 2 == 1)
            save_window_us *= 0.7; // the save finished first: aim earlier
        const Bytes left = read_file(pair.output);
        ASSERT_TRUE(left == pair.target.bytes || left == pair.painted)
            << "torn output after " << delay.count() << " us";
        for (const std::string& extra : pair.leftovers())
            std::remove(pair.directory.file(extra).c_str());
    }
    // The kills must have hit saves in progress, or the test shows nothing.
    EXPECT_GE(during_save, attempts / 4) << killed << " of " << attempts << " runs killed";
    std::printf("%d of %d runs killed, %d of them during the save\n", killed, attempts,
                during_save);
}

TEST(WriteFault, SignalsAtRandomMomentsLeaveTheOldOrTheNewFileAndNoTemporaryFile) {
    InPlacePair pair(2500, 13);

    std::mt19937 random(11);
    int signalled = 0;
    int during_save = 0;
    constexpr int attempts = 28;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int signal = std::array{SIGTERM, SIGINT, SIGHUP, SIGQUIT}[attempt % 4];
        write_file(pair.output, pair.target.bytes);
        const pid_t child = spawn_tool(pair.args, [] {
            // No core files from SIGQUIT.
            const struct rlimit none = {0, 0};
            setrlimit(RLIMIT_CORE, &none);
        });
        // Every other signal waits for the temporary file, so that many land in the save.
        bool saving = false;
        if (attempt % 2 == 1) {
            for (int polls = 0; polls < 20000 && !saving; ++polls)
                saving = pair.saving(child);
        }
        const double window = saving ? pair.window_us / 4 : pair.window_us;
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(
            window * std::uniform_real_distribution<double>(0.0, 1.0)(random))));
        kill(child, signal);
        const RunResult result = wait_tool(child);
        const Bytes left = read_file(pair.output);
        ASSERT_TRUE(left == pair.target.bytes || left == pair.painted)
            << "torn output, signal " << signal;
        if (result.signal != 0) {
            EXPECT_EQ(result.signal, signal);
            ++signalled;
            during_save += saving ? 1 : 0;
        } else {
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(left, pair.painted);
        }
        ASSERT_EQ(pair.leftovers(), std::vector<std::string>{})
            << "signal " << signal << " left a temporary file";
    }
    EXPECT_GE(signalled, attempts / 3);
    std::printf("%d of %d runs ended by their signal, %d of them during the save\n", signalled,
                attempts, during_save);
}

TEST(WriteFault, ASignalIgnoredWhenTheCommandStartsStaysIgnored) {
    ScratchDirectory directory;
    const BmpImage source = make_bmp(bmp_spec(2000, 2000, 24, 15));
    const BmpImage target = make_bmp(bmp_spec(2000, 2000, 24, 16));
    write_file(directory.file("s.bmp"), source.bytes);
    write_file(directory.file("t.bmp"), target.bytes);
    const pid_t child = spawn_tool(
        arguments(directory.file("s.bmp"), directory.file("t.bmp"), directory.file("t.bmp")),
        [] { signal(SIGHUP, SIG_IGN); });
    // As nohup would have it: the hang-up arrives while the run is under way, once the tool has
    // started (its arguments are the child's), never before the child ignores it.
    const std::string command_line = "/proc/" + std::to_string(child) + "/cmdline";
    for (int wait = 0; wait < 2000; ++wait) {
        const Bytes words = read_file(command_line);
        if (std::string(words.begin(), words.end()).find("s.bmp") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(child, SIGHUP);
    const RunResult result = wait_tool(child);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(directory.file("t.bmp")), expected_transfer(source, target, {255, 0, 0}));
}

std::string text_of(const std::string& path) {
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

#define SKIP_WITHOUT_STRACE()                                                                      \
    if (const std::string problem = strace_problem(); !problem.empty()) {                          \
        GTEST_SKIP() << problem;                                                                   \
    }

// The replacement is durable: the new file's data is synced before the rename, and the folder
// after it. Watched with strace, where it can run.
TEST(WriteFault, TheReplacementIsSyncedBeforeTheRenameAndTheFolderAfterIt) {
    SKIP_WITHOUT_STRACE();
    ScratchDirectory directory;
    ScratchDirectory traces;
    write_file(directory.file("s.bmp"), make_bmp(bmp_spec(30, 20, 24, 17)).bytes);
    write_file(directory.file("t.bmp"), make_bmp(bmp_spec(30, 20, 32, 18)).bytes);
    const std::string log = traces.file("trace");
    ASSERT_EQ(run_traced({"-e", "trace=fsync,fdatasync,rename,renameat,renameat2"},
                         arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                                   directory.file("t.bmp")),
                         log)
                  .exit_status,
              0);
    const std::string trace = text_of(log);
    const size_t rename = trace.find("rename");
    ASSERT_NE(rename, std::string::npos) << trace;
    const size_t sync_before = trace.rfind("fsync(", rename);
    const size_t sync_after = trace.find("fsync(", rename);
    EXPECT_NE(sync_before, std::string::npos) << trace;
    EXPECT_NE(sync_after, std::string::npos) << trace;
    // A new file is not synced, as with cp.
    ASSERT_EQ(run_traced({"-e", "trace=fsync,fdatasync"},
                         arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                                   directory.file("new.bmp")),
                         log)
                  .exit_status,
              0);
    EXPECT_EQ(text_of(log).find("fsync("), std::string::npos);
}

// The folder is synced after the rename, so when that sync fails the new file is already in
// place. The failure is still reported: the replacement may not survive a power cut.
TEST(WriteFault, AFailedFolderSyncIsReportedWithTheNewFileInPlace) {
    SKIP_WITHOUT_STRACE();
    ScratchDirectory directory;
    ScratchDirectory traces;
    const BmpImage source = make_bmp(bmp_spec(30, 20, 24, 19));
    const BmpImage target = make_bmp(bmp_spec(30, 20, 32, 20));
    write_file(directory.file("s.bmp"), source.bytes);
    write_file(directory.file("t.bmp"), target.bytes);
    // The first sync is the new file's, the second the folder's.
    const RunResult result = run_traced(
        {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2"},
        arguments(directory.file("s.bmp"), directory.file("t.bmp"), directory.file("t.bmp")),
        traces.file("trace"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "There was a problem writing the file\n");
    EXPECT_EQ(read_file(directory.file("t.bmp")), expected_transfer(source, target, {255, 0, 0}));
    EXPECT_EQ(others(directory, {"s.bmp", "t.bmp"}), std::vector<std::string>{});
    EXPECT_NE(text_of(traces.file("trace")).find("EIO (Input/output error) (INJECTED)"),
              std::string::npos);
}

// The calls of one traced run, in order, with how many calls of the same kind the tool had made
// by then: strace counts them so for `when=`.
struct TracedCall {
    std::string name;
    int count = 0;
    std::string line;
};

std::vector<TracedCall> traced_calls(const std::string& log) {
    std::vector<TracedCall> calls;
    std::map<std::string, int> counts;
    std::istringstream lines(text_of(log));
    std::string line;
    std::string first_process;
    while (std::getline(lines, line)) {
        const size_t space = line.find(' ');
        const size_t paren = line.find('(');
        if (space == std::string::npos || paren == std::string::npos || paren < space)
            continue;
        // The tool's main thread, which makes every file.
        const std::string process = line.substr(0, space);
        if (first_process.empty())
            first_process = process;
        if (process != first_process)
            continue;
        // strace pads the process id to a fixed width.
        const size_t name_start = line.find_first_not_of(' ', space);
        const std::string name = line.substr(name_start, paren - name_start);
        calls.push_back({name, ++counts[name], line});
    }
    return calls;
}

// A signal that arrives just after a call that makes a file or gives it a name (the tool's handler
// runs before any other code of the tool) must never leave that file behind. strace sends the
// signal as the call is entered; the call completes, and the handler runs on its return.
TEST(WriteFault, ASignalJustAfterEachCallThatMakesOrNamesAFileLeavesNothingBehind) {
    SKIP_WITHOUT_STRACE();
    const BmpImage source = make_bmp(bmp_spec(40, 30, 24, 21));
    const BmpImage target = make_bmp(bmp_spec(40, 30, 32, 22));
    const Bytes painted = expected_transfer(source, target, {255, 0, 0});
    const std::string calls = "trace=openat,open,creat,linkat,link,renameat,renameat2,rename";
    int hits = 0;
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing the target" : "a new output");
        ScratchDirectory traces;
        const auto run = [&](const std::vector<std::string>& options) {
            ScratchDirectory directory;
            write_file(directory.file("s.bmp"), source.bytes);
            write_file(directory.file("t.bmp"), target.bytes);
            const std::string output = directory.file(replacing ? "t.bmp" : "new.bmp");
            RunResult result = run_traced(
                options, arguments(directory.file("s.bmp"), directory.file("t.bmp"), output),
                traces.file("trace"));
            const std::vector<std::string> expected_names =
                replacing || !file_exists(output)
                    ? std::vector<std::string>{"s.bmp", "t.bmp"}
                    : std::vector<std::string>{"new.bmp", "s.bmp", "t.bmp"};
            EXPECT_EQ(directory.list(), expected_names);
            if (replacing || file_exists(output)) {
                const Bytes left = read_file(output);
                EXPECT_TRUE(left == painted || (replacing && left == target.bytes));
            }
            return result;
        };
        ASSERT_EQ(run({"-e", calls}).exit_status, 0);
        for (const TracedCall& call : traced_calls(traces.file("trace"))) {
            const bool makes = call.line.find("O_CREAT") != std::string::npos ||
                               call.line.find("O_TMPFILE") != std::string::npos ||
                               call.name.find("link") != std::string::npos ||
                               call.name.find("rename") != std::string::npos;
            if (!makes)
                continue;
            SCOPED_TRACE(call.line);
            const RunResult result =
                run({"-e", calls, "-e",
                     "inject=" + call.name + ":signal=TERM:when=" + std::to_string(call.count)});
            EXPECT_EQ(result.signal, SIGTERM);
            ++hits;
        }
    }
    // At least the unnamed or temporary file of each case, and its name.
    EXPECT_GE(hits, 3);
}

// Every signal that ends a process by default and may be sent on purpose removes the run's
// temporary file before the process ends by it.
TEST(WriteFault, EveryEndingSignalDuringAReplacementLeavesTheOldOrTheNewFileAndNothingElse) {
    InPlacePair pair(2000, 23);
    const int signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                           SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR};
    int during_save = 0;
    for (const int signal : signals) {
        SCOPED_TRACE(strsignal(signal));
        for (int attempt = 0; attempt < 3; ++attempt) {
            write_file(pair.output, pair.target.bytes);
            const pid_t child = spawn_tool(pair.args, [] {
                const struct rlimit none = {0, 0};
                setrlimit(RLIMIT_CORE, &none);
            });
            bool saving = false;
            for (int polls = 0; polls < 20000 && !saving; ++polls)
                saving = pair.saving(child);
            // Later attempts land later in the save.
            std::this_thread::sleep_for(
                std::chrono::microseconds(static_cast<int64_t>(pair.window_us / 8 * attempt)));
            kill(child, signal);
            const RunResult result = wait_tool(child);
            const Bytes left = read_file(pair.output);
            EXPECT_TRUE(left == pair.target.bytes || left == pair.painted) << "torn output";
            if (result.signal != 0) {
                EXPECT_EQ(result.signal, signal);
                during_save += saving ? 1 : 0;
            } else {
                EXPECT_EQ(result.exit_status, 0);
                EXPECT_EQ(left, pair.painted);
            }
            EXPECT_EQ(pair.leftovers(), std::vector<std::string>{});
        }
    }
    EXPECT_GE(during_save, static_cast<int>(std::size(signals)));
}

TEST(MemoryFault, TheCommandNeedsNoMemoryForTheImagesAndReportsAMaskItCannotHave) {
#if defined(UNDER_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit here allows";
#else
    ScratchDirectory directory;
    // 8000 x 8000 pixels of 24 bits: a 192 MB file, sparse, so cheap.
    write_sparse_bmp(directory.file("big.bmp"), 8000, 8000, 24);
    // Far less address space than either image: the pieces fit.
    constexpr rlim_t limit = rlim_t{96} << 20;
    const RunResult streamed = run_tool(
        arguments(directory.file("big.bmp"), directory.file("big.bmp"), directory.file("out.bmp")),
        [] { set_limit(RLIMIT_AS, limit); });
    EXPECT_EQ(streamed.exit_status, 0) << streamed.err;
    EXPECT_EQ(std::filesystem::file_size(directory.file("out.bmp")), 54u + 24000u * 8000u);

    // In place over the source's own file (a second name keeps it from being replaced), the
    // source is read first into a mask of one bit a pixel: 40000 x 40000 pixels need 200 MB.
    const Bytes huge = write_sparse_bmp(directory.file("huge.bmp"), 40000, 40000, 24);
    const off_t huge_size = off_t{54} + off_t{120000} * 40000;
    ASSERT_EQ(link(directory.file("huge.bmp").c_str(), directory.file("other-name.bmp").c_str()),
              0);
    write_sparse_bmp(directory.file("huge-target.bmp"), 40000, 40000, 24);
    const RunResult masked =
        run_tool(arguments(directory.file("huge.bmp"), directory.file("huge-target.bmp"),
                           directory.file("huge.bmp")),
                 [] { set_limit(RLIMIT_AS, limit); });
    EXPECT_EQ(masked.signal, 0);
    EXPECT_EQ(masked.exit_status, 1);
    EXPECT_EQ(masked.err, "Not enough memory\n");
    EXPECT_EQ(std::filesystem::file_size(directory.file("huge.bmp")),
              static_cast<uintmax_t>(huge_size));
    const Bytes start = read_file_part(directory.file("huge.bmp"), huge.size());
    EXPECT_EQ(start, huge);
#endif
}

// Under a limit on address space, the automatic thread count must not fail where one thread
// succeeds: the threads' buffers and stacks have to fit beside the first thread's.
TEST(MemoryFault, AnAddressSpaceLimitThatOneThreadFitsFitsTheAutomaticThreadsToo) {
#if defined(UNDER_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit here allows";
#else
    ScratchDirectory directory;
    // 192 MB files, sparse, so cheap: work enough for every thread the machine gives.
    write_sparse_bmp(directory.file("s.bmp"), 8000, 8000, 24);
    write_sparse_bmp(directory.file("t.bmp"), 8000, 8000, 24);
    const auto run = [&](rlim_t limit, const char* threads) {
        return run_tool(
            arguments(directory.file("s.bmp"), directory.file("t.bmp"), directory.file("out.bmp")),
            [limit, threads] {
                if (threads != nullptr)
                    setenv("COLOUR_TRANSFER_THREADS", threads, 1);
                else
                    unsetenv("COLOUR_TRANSFER_THREADS");
                set_limit(RLIMIT_AS, limit);
            });
    };
    int fitted = 0;
    for (const rlim_t megabytes : {12, 16, 20, 24, 32, 48}) {
        SCOPED_TRACE(std::to_string(megabytes) + " MiB of address space");
        const rlim_t limit = megabytes << 20;
        if (run(limit, "1").exit_status != 0)
            continue;
        ++fitted;
        const RunResult automatic = run(limit, nullptr);
        EXPECT_EQ(automatic.exit_status, 0) << automatic.err;
    }
    EXPECT_GT(fitted, 0) << "one thread fitted under none of the limits";
#endif
}

// A file that shrinks while it is read: the read met in the middle of a pixel array is reported
// then, and nothing is left of a new output, and a replaced one is untouched. strace makes every
// read after the two header reads find the end of the file.
TEST(ReadFault, AFileThatShrinksInTheMiddleIsReportedAndNoOutputIsLeft) {
    SKIP_WITHOUT_STRACE();
    const BmpImage source = make_bmp(bmp_spec(300, 200, 24, 30));
    const BmpImage target = make_bmp(bmp_spec(300, 200, 32, 31));
    for (const char* output_name : {"new.bmp", "existing.bmp"}) {
        SCOPED_TRACE(output_name);
        ScratchDirectory directory;
        ScratchDirectory traces;
        write_file(directory.file("s.bmp"), source.bytes);
        write_file(directory.file("t.bmp"), target.bytes);
        const Bytes old = {'o', 'l', 'd'};
        const bool existing = std::string(output_name) == "existing.bmp";
        if (existing)
            write_file(directory.file(output_name), old);
        const RunResult result =
            run_traced({"-e", "trace=pread64", "-e", "inject=pread64:retval=0:when=3+"},
                       arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                                 directory.file(output_name)),
                       traces.file("trace"), [] { setenv("COLOUR_TRANSFER_THREADS", "1", 1); });
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "There was a problem reading the file\n");
        if (existing) {
            EXPECT_EQ(read_file(directory.file(output_name)), old);
            EXPECT_EQ(others(directory, {"s.bmp", "t.bmp", output_name}),
                      std::vector<std::string>{});
        } else {
            EXPECT_EQ(others(directory, {"s.bmp", "t.bmp"}), std::vector<std::string>{});
        }
        EXPECT_NE(text_of(traces.file("trace")).find("(INJECTED)"), std::string::npos);
    }
}

// Rewritten in place, the target's own unpainted pieces are never read: a cut made meanwhile by
// another process must still end the run as a failure, and the file must not be filled back.
TEST(ReadFault, ATargetCutShortDuringItsRewriteInPlaceIsReportedAndNotFilledBack) {
    SKIP_WITHOUT_STRACE();
    ScratchDirectory directory;
    ScratchDirectory traces;
    // About ten pieces of the target; red only in the first stored rows, so that the later pieces
    // are left as they are.
    BmpSpec spec = bmp_spec(1000, 2400, 24, 40);
    spec.palette = {{0, 0, 255}, {0, 255, 0}};
    BmpImage source = make_bmp(spec);
    for (uint32_t x = 0; x < 1000; x += 7)
        source.set_rgb(x, 0, {255, 0, 0});
    const BmpImage target = make_bmp(bmp_spec(1000, 2400, 32, 41));
    write_file(directory.file("s.bmp"), source.bytes);
    write_file(directory.file("t.bmp"), target.bytes);
    ASSERT_EQ(link(directory.file("t.bmp").c_str(), directory.file("link.bmp").c_str()), 0);
    const uint64_t cut = target.bytes.size() / 2;
    // The fifth read is the source's third piece: the first is painted by then, the rest not.
    const pid_t child = spawn_traced(
        {"-e", "trace=pread64", "-e", "inject=pread64:delay_exit=2000000:when=5"},
        arguments(directory.file("s.bmp"), directory.file("t.bmp"), directory.file("link.bmp")),
        traces.file("trace"), [] { setenv("COLOUR_TRANSFER_THREADS", "1", 1); }, "/dev/null",
        traces.file("stderr"));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_EQ(truncate(directory.file("t.bmp").c_str(), static_cast<off_t>(cut)), 0);
    const RunResult result = wait_tool(child);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(text_of(traces.file("stderr")), "There was a problem reading the file\n");
    struct stat after {};
    ASSERT_EQ(stat(directory.file("t.bmp").c_str(), &after), 0);
    EXPECT_EQ(static_cast<uint64_t>(after.st_size), cut);
    EXPECT_NE(text_of(traces.file("trace")).find("(DELAYED)"), std::string::npos);
}

// The peak resident memory of one run, in kilobytes, measured by a small launcher so that the
// test's own memory does not count.
struct PeakRun {
    int exit_status = -1;
    long kilobytes = 0;
};

[[maybe_unused]] PeakRun run_measured(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {COLOUR_TRANSFER_EXE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    ScratchDirectory streams;
    const std::string report = streams.file("peak");
    std::vector<char*> argv;
    std::string launcher = PEAK_RSS_EXE;
    argv.push_back(launcher.data());
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, 1) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    PeakRun run;
    run.exit_status = wait_tool(child).exit_status;
    run.kilobytes = std::strtol(text_of(report).c_str(), nullptr, 10);
    return run;
}

// The images are streamed through buffers of a few megabytes, whatever their size: a 16
// megapixel pair, 48 and 64 MB files, is painted in well under the size of either.
TEST(Memory, A16MegapixelPairIsPaintedInAFewMegabytes) {
#if defined(UNDER_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizers' shadow memory is counted as the tool's";
#else
    ScratchDirectory directory;
    write_file(directory.file("s.bmp"), make_bmp(bmp_spec(4001, 4000, 24, 32)).bytes);
    write_file(directory.file("t.bmp"), make_bmp(bmp_spec(4001, 4000, 32, 33)).bytes);
    constexpr long bound_kilobytes = long{32} * 1024;
    for (const char* output : {"new.bmp", "t.bmp"}) {
        SCOPED_TRACE(output);
        const PeakRun run = run_measured(
            arguments(directory.file("s.bmp"), directory.file("t.bmp"), directory.file(output)));
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_GT(run.kilobytes, 0);
        EXPECT_LE(run.kilobytes, bound_kilobytes);
        std::printf("peak resident memory, output %s: %ld kB\n", output, run.kilobytes);
    }
#endif
}

// Files of more than 2 GiB, both sparse, written through a pipe to a reader that checks the
// header and sampled pixels, so that no disk is needed for the output. The source is black
// everywhere but at a few pixels, and black is painted: every target pixel but those turns black,
// keeping its alpha.
TEST(LargeFiles, ASourceAndATargetOver2GiBArePaintedThroughAPipe) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "too slow under ThreadSanitizer: 6 GB go through instrumented loops";
#endif
#endif
    ScratchDirectory directory;
    constexpr uint32_t width = 20000;
    const Bytes source_header = write_sparse_bmp(directory.file("s.bmp"), width, 36000, 24);
    const Bytes target_header = write_sparse_bmp(directory.file("t.bmp"), width, 27000, 32);
    const uint64_t source_size = source_header.size() + uint64_t{width} * 3 * 36000;
    const uint64_t target_size = target_header.size() + uint64_t{width} * 4 * 27000;
    ASSERT_GT(source_size, uint64_t{1} << 31);
    ASSERT_GT(target_size, uint64_t{1} << 31);

    // Sampled pixels (x, y): the target gets a colour and an alpha of its own at each; the source
    // is white at the odd ones, so those keep the target's colour.
    const std::pair<uint32_t, uint32_t> samples[] = {
        {0, 0}, {1, 0}, {19999, 0}, {12345, 13000}, {777, 20001}, {19999, 26999}, {5, 26998}};
    const int target_fd = open(directory.file("t.bmp").c_str(), O_WRONLY);
    const int source_fd = open(directory.file("s.bmp").c_str(), O_WRONLY);
    ASSERT_GE(target_fd, 0);
    ASSERT_GE(source_fd, 0);
    std::vector<std::pair<uint64_t, Bytes>> expected;
    for (size_t i = 0; i < std::size(samples); ++i) {
        const auto [x, y] = samples[i];
        const uint64_t at = target_header.size() + (uint64_t{y} * width + x) * 4;
        const uint8_t pixel[4] = {0x11, 0x22, 0x33, static_cast<uint8_t>(0x80 + i)};
        ASSERT_EQ(pwrite(target_fd, pixel, 4, static_cast<off_t>(at)), 4);
        const bool white = i % 2 == 1;
        if (white) {
            const uint8_t white_pixel[3] = {0xFF, 0xFF, 0xFF};
            ASSERT_EQ(
                pwrite(source_fd, white_pixel, 3,
                       static_cast<off_t>(source_header.size() + (uint64_t{y} * width + x) * 3)),
                3);
        }
        expected.push_back(
            {at, white ? Bytes(pixel, pixel + 4) : Bytes{0, 0, 0, static_cast<uint8_t>(0x80 + i)}});
    }
    close(target_fd);
    close(source_fd);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // A larger pipe than the default 64 KiB takes far fewer switches between writer and reader.
    fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    ScratchDirectory streams;
    const pid_t child = spawn_tool_onto(
        {directory.file("s.bmp"), directory.file("t.bmp"), "/dev/stdout", "0", "0", "0"}, ends[1],
        ends[0], streams.file("stderr"));
    close(ends[1]);
    uint64_t received = 0;
    size_t checked = 0;
    Bytes head;
    std::vector<uint8_t> buffer(1 << 20);
    for (ssize_t got; (got = read(ends[0], buffer.data(), buffer.size())) > 0;) {
        const uint64_t start = received;
        received += static_cast<uint64_t>(got);
        if (head.size() < target_header.size())
            head.insert(head.end(), buffer.begin(),
                        buffer.begin() +
                            std::min<ssize_t>(
                                got, static_cast<ssize_t>(target_header.size() - head.size())));
        for (const auto& [at, bytes] : expected)
            if (at >= start && at + 4 <= received) {
                EXPECT_EQ(Bytes(buffer.begin() + static_cast<ptrdiff_t>(at - start),
                                buffer.begin() + static_cast<ptrdiff_t>(at - start + 4)),
                          bytes)
                    << "pixel at byte " << at;
                ++checked;
            }
    }
    close(ends[0]);
    EXPECT_EQ(wait_tool(child).exit_status, 0) << text_of(streams.file("stderr"));
    EXPECT_EQ(received, target_size);
    EXPECT_EQ(head, target_header);
    EXPECT_EQ(checked, std::size(samples));
}

// Every prefix of a valid file is refused with the report for what is missing, or, once the
// whole pixel array is there, carried through unchanged.
TEST(Truncation, EveryPrefixOfAValidFileIsRefusedCleanlyOrCarriedThrough) {
    ScratchDirectory directory;
    BmpSpec with_extras = bmp_spec(3, 2, 32, 6);
    with_extras.info_header_size = 108;
    with_extras.trailing = 4;
    for (const BmpSpec& fixture : {bmp_spec(3, 2, 24, 7), bmp_spec(1, 1, 24, 8), with_extras}) {
        const BmpImage image = make_bmp(fixture);
        const uint64_t pixel_end =
            image.channel_at(image.width - 1, image.height - 1) + image.bytes_per_pixel;
        for (size_t length = 0; length <= image.bytes.size(); ++length) {
            SCOPED_TRACE("prefix of " + std::to_string(length) + " bytes");
            const Bytes prefix(image.bytes.begin(),
                               image.bytes.begin() + static_cast<std::ptrdiff_t>(length));
            write_file(directory.file("cut.bmp"), prefix);
            const RunResult result = run_tool(arguments(
                directory.file("cut.bmp"), directory.file("cut.bmp"), directory.file("out.bmp")));
            ASSERT_EQ(result.signal, 0);
            if (length >= pixel_end) {
                ASSERT_EQ(result.exit_status, 0) << result.err;
                ASSERT_EQ(read_file(directory.file("out.bmp")), prefix);
                std::remove(directory.file("out.bmp").c_str());
                continue;
            }
            const char* expected = length < 2    ? "Invalid file type\n"
                                   : length < 30 ? "Invalid file header\n"
                                                 : "Truncated pixel array\n";
            ASSERT_EQ(result.exit_status, 1);
            ASSERT_EQ(result.err, expected);
            ASSERT_FALSE(file_exists(directory.file("out.bmp")));
        }
    }
}

// ---- Permissions, as a user that they apply to ----

class Permissions : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() == 0) {
            // Root ignores permissions; the tool runs as "nobody" instead, which needs to reach
            // the directory.
            ASSERT_EQ(chmod(directory.path.c_str(), 0755), 0);
            const std::string problem = unprivileged_run_problem();
            if (!problem.empty())
                GTEST_SKIP() << problem;
        }
        write_file(directory.file("s.bmp"), source.bytes);
        write_file(directory.file("t.bmp"), target.bytes);
        chmod(directory.file("s.bmp").c_str(), 0644);
        chmod(directory.file("t.bmp").c_str(), 0644);
    }

    RunResult run_unprivileged(const std::string& source, const std::string& output) {
        return run_tool(arguments(source, directory.file("t.bmp"), output), drop_privileges);
    }

    ScratchDirectory directory;
    BmpImage source = make_bmp(bmp_spec(5, 4, 24, 9));
    BmpImage target = make_bmp(bmp_spec(5, 4, 24, 10));
};

TEST_F(Permissions, AnUnreadableInputIsReported) {
    chmod(directory.file("s.bmp").c_str(), 0);
    const RunResult result = run_unprivileged(directory.file("s.bmp"), directory.file("out.bmp"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error opening file: Permission denied\n");
    EXPECT_FALSE(file_exists(directory.file("out.bmp")));
}

TEST_F(Permissions, AnUnwritableDirectoryRefusesANewOutputButAWritableFileInItIsWrittenInPlace) {
    const std::string locked = directory.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    write_file(locked + "/existing.bmp", {'o', 'l', 'd'});
    chmod((locked + "/existing.bmp").c_str(), 0666);
    chmod(locked.c_str(), 0555);

    const RunResult refused = run_unprivileged(directory.file("s.bmp"), locked + "/new.bmp");
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "Error opening file: Permission denied\n");
    EXPECT_FALSE(file_exists(locked + "/new.bmp"));

    // No temporary file can be made beside it, so the file itself is rewritten.
    const RunResult written = run_unprivileged(directory.file("s.bmp"), locked + "/existing.bmp");
    EXPECT_EQ(written.exit_status, 0) << written.err;
    EXPECT_EQ(read_file(locked + "/existing.bmp"), expected_transfer(source, target, {255, 0, 0}));
}

TEST(Ownership, AReplacedFileKeepsItsOwnerGroupAndMode) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another owner";
    ScratchDirectory directory;
    const BmpImage source = make_bmp(bmp_spec(3, 3, 24, 11));
    const BmpImage target = make_bmp(bmp_spec(3, 3, 24, 12));
    write_file(directory.file("s.bmp"), source.bytes);
    write_file(directory.file("t.bmp"), target.bytes);
    ASSERT_EQ(chown(directory.file("t.bmp").c_str(), unprivileged_id, unprivileged_id), 0);
    ASSERT_EQ(chmod(directory.file("t.bmp").c_str(), 0604), 0);
    const RunResult result = run_tool(
        arguments(directory.file("s.bmp"), directory.file("t.bmp"), directory.file("t.bmp")));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    struct stat status {};
    ASSERT_EQ(stat(directory.file("t.bmp").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, unprivileged_id);
    EXPECT_EQ(status.st_gid, unprivileged_id);
    EXPECT_EQ(status.st_mode & 07777, 0604u);
    EXPECT_EQ(read_file(directory.file("t.bmp")), expected_transfer(source, target, {255, 0, 0}));
}

} // namespace
