// overlap_floor SOURCE TARGET OUTPUT - the least the job can do with one buffered write stream
// overlapped with the reads: four threads pread the source and the target whole, 1 MiB a call,
// while one thread pwrites a hot 1 MiB buffer into a new file of the target's size, its blocks
// allocated first. The output's bytes are not the target's: only the cost counts.
#include <cstdio>

#if defined(__linux__)
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t chunk = 1 << 20;
constexpr int readers = 4;

struct Input {
    int fd = -1;
    uint64_t size = 0;
};

bool open_input(const char* path, Input* input) {
    input->fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (input->fd < 0 || fstat(input->fd, &status) != 0)
        return false;
    input->size = static_cast<uint64_t>(status.st_size);
    return true;
}

uint64_t chunks_of(uint64_t size) {
    return (size + chunk - 1) / chunk;
}

// Takes the next chunk of both files in turn until none is left: the source's, then the
// target's.
bool read_chunks(const Input& source, const Input& target, std::atomic<uint64_t>* next) {
    std::vector<char> buffer(chunk);
    const uint64_t source_chunks = chunks_of(source.size);
    const uint64_t all_chunks = source_chunks + chunks_of(target.size);
    for (uint64_t index = next->fetch_add(1); index < all_chunks; index = next->fetch_add(1)) {
        const Input& input = index < source_chunks ? source : target;
        const uint64_t offset = (index < source_chunks ? index : index - source_chunks) * chunk;
        const size_t part = static_cast<size_t>(std::min(chunk, input.size - offset));
        if (pread(input.fd, buffer.data(), part, static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(part))
            return false;
    }
    return true;
}

bool write_output(int fd, uint64_t size) {
    std::vector<char> buffer(chunk, 'x');
    if (size > 0 && posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0)
        return false;
    for (uint64_t offset = 0; offset < size; offset += chunk) {
        const size_t part = static_cast<size_t>(std::min(chunk, size - offset));
        if (pwrite(fd, buffer.data(), part, static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(part))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("Usage: overlap_floor SOURCE TARGET OUTPUT\n", stderr);
        return 1;
    }
    Input source;
    Input target;
    if (!open_input(argv[1], &source) || !open_input(argv[2], &target)) {
        std::perror("overlap_floor");
        return 1;
    }
    const int output = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0) {
        std::perror("overlap_floor");
        return 1;
    }
    std::atomic<uint64_t> next{0};
    bool read_ok[readers] = {};
    bool written = false;
    std::thread writer([&] { written = write_output(output, target.size); });
    std::vector<std::thread> threads;
    for (bool& ok : read_ok)
        threads.emplace_back([&] { ok = read_chunks(source, target, &next); });
    for (std::thread& thread : threads)
        thread.join();
    writer.join();
    const bool closed = close(output) == 0;
    const bool ok =
        written && closed && std::all_of(read_ok, read_ok + readers, [](bool b) { return b; });
    if (!ok)
        std::fputs("overlap_floor: a read or write failed\n", stderr);
    return ok ? 0 : 1;
}

#else

int main() {
    std::fputs("overlap_floor: built for Linux only\n", stderr);
    return 1;
}

#endif
