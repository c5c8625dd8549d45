// Allocation of the two large buffers of a record.
//
// Fresh memory costs a page fault per 4 KiB page on first touch, which for images of hundreds of
// megabytes costs more than all the pixel work. Large buffers are therefore mapped directly,
// asked for as huge pages, and populated in bulk, part by part, by the threads that then fill
// those parts (buffer_populate). Measured here, huge pages halve the cost of runs back to back
// and of batches, and in runs after an idle pause they were as fast or faster in most rounds.
// Small buffers, and every buffer in sanitizer builds (so that bounds checking sees them), come
// from the heap. Nothing is zeroed here: the read fills the file buffer and the decoder writes
// every byte of the pixel buffer.
#include "record/large_buffer.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) ||                         \
    __has_feature(thread_sanitizer)
#define BITMAP_HEAP_ONLY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BITMAP_HEAP_ONLY 1
#endif

namespace {

// Below this the heap is as fast.
constexpr uint64_t mapped_buffer_threshold = uint64_t{4} << 20;

#if defined(BITMAP_HEAP_ONLY)
constexpr bool map_large_buffers = false;
#else
constexpr bool map_large_buffers = true;
#endif

bool is_mapped_size(uint64_t size);

} // namespace

uint8_t* buffer_allocate(uint64_t size) {
    if (size > SIZE_MAX)
        return nullptr;
    if (is_mapped_size(size))
        return os_map_memory(size);
    // malloc(0) may return nullptr, which would read as a failure.
    return static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
}

void buffer_populate(uint8_t* buffer, uint64_t buffer_size, uint64_t first, uint64_t end) {
    if (!is_mapped_size(buffer_size) || first >= end)
        return;
    // Whole pages around the part; a page shared with the next part is populated by both, which
    // is harmless.
    const uint64_t page = os_page_size();
    const uint64_t start = first / page * page;
    const uint64_t stop = std::min(buffer_size, (end + page - 1) / page * page);
    os_populate_memory(buffer + start, stop - start);
}

void buffer_release(uint8_t* buffer, uint64_t size) {
    if (buffer == nullptr)
        return;
    if (is_mapped_size(size))
        os_unmap_memory(buffer, size);
    else
        std::free(buffer);
}

namespace {

bool is_mapped_size(uint64_t size) {
    return map_large_buffers && size >= mapped_buffer_threshold;
}

} // namespace
