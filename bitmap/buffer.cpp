// Allocation of the two large buffers of a record.
//
// Fresh memory costs a page fault per 4 KiB page on first touch, which for images of hundreds of
// megabytes costs more than all the pixel work. Large buffers are therefore mapped directly,
// asked for as huge pages, and populated in one call, so the kernel touches them in bulk. Small
// buffers, and every buffer in sanitizer builds (so that bounds checking sees them), come from
// the heap. Nothing is zeroed here: the read fills the file buffer and the decoder writes every
// byte of the pixel buffer.
#include "bitmap_format.h"

#include <cstdlib>

#include <sys/mman.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define BITMAP_HEAP_ONLY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BITMAP_HEAP_ONLY 1
#endif

namespace {

// Below this the heap is as fast, and mapping would waste most of a huge page.
constexpr uint64_t mapped_buffer_threshold = uint64_t{4} << 20;

#if defined(BITMAP_HEAP_ONLY)
constexpr bool map_large_buffers = false;
#else
constexpr bool map_large_buffers = true;
#endif

bool is_mapped_size(uint64_t size) {
    return map_large_buffers && size >= mapped_buffer_threshold;
}

uint8_t* map_populated(uint64_t size) {
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
#if defined(MADV_HUGEPAGE)
    madvise(memory, size, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
    // Advice only: on a kernel without it the pages fault in on first use as usual.
    madvise(memory, size, MADV_POPULATE_WRITE);
#endif
    return static_cast<uint8_t*>(memory);
}

} // namespace

uint8_t* buffer_allocate(uint64_t size) {
    if (size > SIZE_MAX)
        return nullptr;
    if (is_mapped_size(size))
        return map_populated(size);
    // malloc(0) may return nullptr, which would read as a failure.
    return static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
}

void buffer_release(uint8_t* buffer, uint64_t size) {
    if (buffer == nullptr)
        return;
    if (is_mapped_size(size))
        munmap(buffer, size);
    else
        std::free(buffer);
}
