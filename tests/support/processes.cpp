// Running programs as processes (Unix: fork, exec, wait): the tool under test, as itself or
// under strace, and the other programs that the tests call, all started by one function, with
// no shell between.
#include "processes.h"

#include "build_kind.h"
#include "files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if !defined(_WIN32)

namespace {

// What a child runs: `words` (the program and its arguments), started through the descriptor
// of the program where `by_descriptor` (the child exits 127 where that is -1: it could not be
// opened), else by the name words[0], found on the PATH.
struct Program {
    std::vector<std::string> words;
    bool by_descriptor = false;
    int descriptor = -1;
    // Under strace, which LeakSanitizer cannot run under; leaks are not what those tests are
    // about.
    bool traced = false;
};

// Standard streams for a child: input from /dev/null, output and errors to the two paths.
// The tool gets 0 to 2 and nothing else: the originals close at exec, so no descriptor a test
// did not mean to hand over is left open in the child.
void redirect_streams(const std::string& out_path, const std::string& err_path) {
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(127);
    // Nor any that the test runner left open in this process.
    for (int fd = 3; fd < 1024; ++fd)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
}

pid_t start(Program program, const std::function<void()>& in_child, const std::string& out_path,
            const std::string& err_path) {
    std::vector<char*> argv;
    argv.reserve(program.words.size() + 1);
    for (std::string& word : program.words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        redirect_streams(out_path, err_path);
        if (program.traced)
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        if (in_child)
            in_child();
        if (!program.by_descriptor)
            execvp(argv[0], argv.data());
        else if (program.descriptor >= 0)
            fexecve(program.descriptor, argv.data(), environ);
        _exit(127);
    }
    if (program.descriptor >= 0)
        close(program.descriptor);
    return child;
}

// The tool with `arguments`: as itself, or under strace where `strace_options` is given.
Program tool(const std::vector<std::string>& arguments,
             const std::vector<std::string>* strace_options = nullptr,
             const std::string& trace_log = "") {
    Program program;
    if (strace_options != nullptr) {
        program.words = {"strace", "-f", "-qq", "-o", trace_log};
        program.words.insert(program.words.end(), strace_options->begin(), strace_options->end());
        program.words.push_back("--");
        program.traced = true;
    } else if (tool_launcher[0] != '\0') {
        // A launcher (a script that starts wine or qemu) is started by its path:
        // the interpreter of a script could not open it through a descriptor closed at exec.
        program.words.push_back(tool_launcher);
    } else {
        // Opened here, before any `in_child` drops privileges, and started with fexecve, so that
        // a test may run the tool as another user even from a checkout in a folder that the user
        // cannot enter: only the executable's own mode is checked then, not the folders above it.
        program.by_descriptor = true;
        program.descriptor = open(COLOUR_TRANSFER_EXE, O_RDONLY | O_CLOEXEC);
    }
    program.words.push_back(COLOUR_TRANSFER_EXE);
    program.words.insert(program.words.end(), arguments.begin(), arguments.end());
    return program;
}

// Starts a child with `spawn(out_path, err_path)`, waits for it, and keeps what it printed.
RunResult collect(const std::function<pid_t(const std::string&, const std::string&)>& spawn) {
    ScratchDirectory streams;
    const std::string out_path = streams.file("stdout");
    const std::string err_path = streams.file("stderr");
    RunResult result = wait_tool(spawn(out_path, err_path));
    result.out = text_of(out_path);
    result.err = text_of(err_path);
    return result;
}

} // namespace

pid_t spawn_tool(const std::vector<std::string>& arguments, const std::function<void()>& in_child,
                 const std::string& out_path, const std::string& err_path) {
    return start(tool(arguments), in_child, out_path, err_path);
}

pid_t spawn_traced(const std::vector<std::string>& strace_options,
                   const std::vector<std::string>& arguments, const std::string& trace_log,
                   const std::function<void()>& in_child, const std::string& out_path,
                   const std::string& err_path) {
    return start(tool(arguments, &strace_options, trace_log), in_child, out_path, err_path);
}

RunResult run_tool(const std::vector<std::string>& arguments,
                   const std::function<void()>& in_child) {
    const auto run = [&] {
        return collect([&](const std::string& out_path, const std::string& err_path) {
            return spawn_tool(arguments, in_child, out_path, err_path);
        });
    };
    RunResult result = run();
    // The tool never fails without its line on standard error (where that is open); under wine, a
    // launch that fails before the program runs does, now and then. Such a run is made again,
    // once: a failure of the tool's own comes back the same.
    if (windows_tool && result.exit_status == 1 && result.err.empty()) {
        std::fprintf(stderr, "wine ended a run with status 1 and no message; running it again\n");
        result = run();
    }
    return result;
}

RunResult run_traced(const std::vector<std::string>& strace_options,
                     const std::vector<std::string>& arguments, const std::string& trace_log,
                     const std::function<void()>& in_child) {
    return collect([&](const std::string& out_path, const std::string& err_path) {
        return spawn_traced(strace_options, arguments, trace_log, in_child, out_path, err_path);
    });
}

RunResult run_program(const std::vector<std::string>& words) {
    return collect([&](const std::string& out_path, const std::string& err_path) {
        return start(Program{words}, {}, out_path, err_path);
    });
}

std::string strace_problem() {
    if (windows_tool)
        return "the Windows build runs under wine, whose own calls strace would trace";
    if (run_program({"strace", "-o", "/dev/null", "true"}).exit_status != 0)
        return "strace is not installed or cannot trace here (apt-get install strace)";
    return "";
}

pid_t spawn_tool_onto(const std::vector<std::string>& arguments, int descriptor, int other_end,
                      const std::string& err_path) {
    return spawn_tool(
        arguments,
        [descriptor, other_end] {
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
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "cannot wait for child " << child << ": " << std::strerror(errno);
            return result;
        }
    }
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

void set_limit(int resource, unsigned long long value) {
    const struct rlimit limit = {static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    if (setrlimit(resource, &limit) != 0)
        _exit(125);
}

#endif

std::vector<std::string> colour_arguments(Rgb colour) {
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
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, message + "\n");
}
