/* open_three SOURCE TARGET OUTPUT: the start-up protocol's reference, what any C program pays to
 * start, open the two inputs and create the output, and end. With any other arguments
 * (--version) it ends at once: start-up alone. */
#define _POSIX_C_SOURCE 200809L // NOLINT(bugprone-reserved-identifier): POSIX's feature test

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4)
        return 0;
    const int source = open(argv[1], O_RDONLY | O_CLOEXEC);
    const int target = open(argv[2], O_RDONLY | O_CLOEXEC);
    const int output = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (source < 0 || target < 0 || output < 0)
        return 1;
    close(source);
    close(target);
    close(output);
    return 0;
}
