/* measured_run FD COMMAND [ARGUMENT...]: runs one command for the benchmark, as time(1) does, and
 * writes to descriptor FD one line, "SECONDS PEAK_KILOBYTES MINOR_FAULTS STATUS": the seconds
 * from the command's fork to its end, its peak resident memory and minor page faults (its
 * waited-for children's included), and its wait status. It exits 0 once it has reported.
 *
 * The benchmark does not fork the commands itself: a process's peak memory (ru_maxrss) starts at
 * what it held when it was forked, its parent's pages, until it execs, so every small run would
 * report the benchmark's own few megabytes as its peak. This program holds almost nothing. */
#define _POSIX_C_SOURCE 200809L // NOLINT(bugprone-reserved-identifier): POSIX's feature test
#define _DEFAULT_SOURCE         // NOLINT(bugprone-reserved-identifier): wait4

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    char* number_end = NULL;
    const long report = strtol(argv[1], &number_end, 10);
    if (number_end == argv[1] || *number_end != '\0' || report < 0 || report > INT_MAX)
        return 2;
    /* The command must not inherit the report's descriptor: a pipe's reader waits for every
     * writer to close it. */
    if (fcntl((int)report, F_SETFD, FD_CLOEXEC) != 0)
        return 2;
    struct timespec start;
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child)
        return 2;
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds =
        (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    char line[128];
    const int length = snprintf(line, sizeof line, "%.9f %ld %ld %d\n", seconds, usage.ru_maxrss,
                                usage.ru_minflt, status);
    /* One write, shorter than PIPE_BUF: the runs of a batch share one pipe. */
    if (length <= 0 || write((int)report, line, (size_t)length) != length)
        return 2;
    return 0;
}
