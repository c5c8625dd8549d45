// Kills and signals in the middle of a run: at random moments, just after each call that makes or
// names a file, and every ending signal; the output is always the old or the whole new file, and
// nothing else is left.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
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
        // The quickest of three runs: one run slowed by a loaded machine would spread the
        // signals over a window many times the run, and most would land after it had ended.
        for (int run = 0; run < 3; ++run) {
            write_file(output, target.bytes);
            const auto start = std::chrono::steady_clock::now();
            const bool ran = run_tool(args).exit_status == 0;
            const double took_us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count();
            window_us = run == 0 ? took_us : std::min(window_us, took_us);
            EXPECT_TRUE(ran);
            EXPECT_EQ(read_file(output), painted);
        }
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
    int left_behind = 0;
    int at_backup_name = 0;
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
        // A missing output is a failure but for the one case below, which reads no output.
        const bool output_exists = file_exists(pair.output) || !windows_tool;
        const Bytes left = output_exists ? read_file(pair.output) : Bytes{};
        const std::vector<std::string> extras = pair.leftovers();
        bool kept = left == pair.target.bytes || left == pair.painted;
        if (!kept && windows_tool && !output_exists) {
            // ReplaceFileW moves the old file to its backup name before the new one takes its
            // place: a kill between the two leaves the old file whole there, and nothing at its
            // own name.
            for (const std::string& extra : extras)
                kept = kept || read_file(pair.directory.file(extra)) == pair.target.bytes;
            at_backup_name += kept ? 1 : 0;
        }
        ASSERT_TRUE(kept) << "torn output after " << delay.count() << " us: " << left.size()
                          << " bytes, " << extras.size() << " other files";
        left_behind += extras.empty() ? 0 : 1;
        for (const std::string& extra : extras)
            std::remove(pair.directory.file(extra).c_str());
    }
    std::printf("runs that left a file behind: %d; the old file only at its backup name: %d\n",
                left_behind, at_backup_name);
    // The kills must have hit saves in progress, or the test shows nothing.
    EXPECT_GE(during_save, attempts / 4) << killed << " of " << attempts << " runs killed";
    std::printf("%d of %d runs killed, %d of them during the save\n", killed, attempts,
                during_save);
}

TEST(WriteFault, SignalsAtRandomMomentsLeaveTheOldOrTheNewFileAndNoTemporaryFile) {
    SKIP_FOR_WINDOWS_TOOL("Unix signals (a console event ends it instead)");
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
    SKIP_FOR_WINDOWS_TOOL("Unix signals (a console event ends it instead)");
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
    SKIP_FOR_WINDOWS_TOOL("Unix signals (a console event ends it instead)");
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

// An output that is a link to an existing file replaces that file, on every platform layer, so
// that a signal in the middle of the writes leaves it whole, where writing it where it lies
// would tear it. strace sends SIGTERM as the second write starts, on the one thread that writes.
TEST(WriteFault, ASignalDuringTheWritesThroughALinkLeavesTheFileItLeadsToWhole) {
    SKIP_FOR_WINDOWS_TOOL("Unix signals (a console event ends it instead)");
    SKIP_WITHOUT_STRACE();
    ScratchDirectory directory;
    const BmpImage source = make_bmp(bmp_spec(1500, 1500, 24, 31));
    const BmpImage target = make_bmp(bmp_spec(1500, 1500, 24, 32));
    const Bytes old = make_bmp(bmp_spec(1500, 1500, 24, 33)).bytes;
    write_file(directory.file("s.bmp"), source.bytes);
    write_file(directory.file("t.bmp"), target.bytes);
    write_file(directory.file("o.bmp"), old);
    ASSERT_EQ(symlink("o.bmp", directory.file("link.bmp").c_str()), 0);
    ScratchDirectory traces;
    const RunResult result = run_traced(
        {"-e", "trace=pwrite64", "-e", "inject=pwrite64:signal=TERM:when=2"},
        arguments(directory.file("s.bmp"), directory.file("t.bmp"), directory.file("link.bmp")),
        traces.file("trace"), [] { setenv("COLOUR_TRANSFER_THREADS", "1", 1); });
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_TRUE(read_file(directory.file("o.bmp")) == old) << "the file behind the link is torn";
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(directory.file("link.bmp"), error), "o.bmp");
    EXPECT_EQ(directory.list(), (std::vector<std::string>{"link.bmp", "o.bmp", "s.bmp", "t.bmp"}));
}

// Every signal that ends a process by default and may be sent on purpose removes the run's
// temporary file before the process ends by it.
TEST(WriteFault, EveryEndingSignalDuringAReplacementLeavesTheOldOrTheNewFileAndNothingElse) {
    SKIP_FOR_WINDOWS_TOOL("Unix signals (a console event ends it instead)");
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

} // namespace
