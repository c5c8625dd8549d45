// floor SOURCE TARGET OUTPUT - the least any transfer must do: read both files whole into memory
// and write the target's bytes out once.
#include <cstdio>
#include <cstdlib>

namespace {

// Reads both inputs whole into memory, then writes the target's bytes to the output; the source is
// read only for its cost. read_whole hands over a malloc'd buffer that main frees, or null on
// failure.
unsigned char* read_whole(const char* path, long* size) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0)
        return nullptr;
    *size = std::ftell(file);
    std::rewind(file);
    auto* bytes = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(*size)));
    // A short read counts as a failure, just like a failed allocation.
    const bool ok = bytes != nullptr && std::fread(bytes, 1, static_cast<size_t>(*size), file) ==
                                            static_cast<size_t>(*size);
    std::fclose(file);
    return ok ? bytes : nullptr;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("Usage: floor SOURCE TARGET OUTPUT\n", stderr);
        return 1;
    }
    long source_size = 0;
    long target_size = 0;
    unsigned char* source = read_whole(argv[1], &source_size);
    unsigned char* target = read_whole(argv[2], &target_size);
    if (source == nullptr || target == nullptr)
        return 1;
    // Opened only after both reads succeeded, since "wb" empties an existing output.
    FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr)
        return 1;
    const bool ok = std::fwrite(target, 1, static_cast<size_t>(target_size), out) ==
                    static_cast<size_t>(target_size);
    std::free(source);
    std::free(target);
    // fclose comes before `ok` so that it always runs, and its result counts because buffered
    // bytes may fail only when flushed.
    return std::fclose(out) == 0 && ok ? 0 : 1;
}
