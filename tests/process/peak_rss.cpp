// peak_rss PROGRAM [ARGUMENT...]
//
// Runs the program and prints its peak resident memory in kilobytes on standard output; exits as
// the program did (its status, or 128 + its signal). A child's peak counts the memory of the
// process it was forked from, so a test that measures the tool starts it through this small
// process rather than fork itself.
#include <cstdio>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const pid_t child = fork();
    if (child == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return 2;
    std::printf("%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
