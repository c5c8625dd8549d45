// The buffers of the transfer's bands: a set a band, each allocated once on the calling thread.
#include "transfer/bands.h"

#include <cstdlib>

bool allocate_buffers(BandBuffers* set, uint64_t size, bool keep_original, uint64_t marks_bytes) {
    // The target's piece may carry the fill of the row it ends.
    set->target = static_cast<uint8_t*>(std::malloc(size + max_fill));
    set->source = static_cast<uint8_t*>(std::malloc(size));
    set->original = keep_original ? static_cast<uint8_t*>(std::malloc(size + max_fill)) : nullptr;
    set->marks = marks_bytes != 0 ? static_cast<uint8_t*>(std::malloc(marks_bytes)) : nullptr;
    if (set->target != nullptr && set->source != nullptr &&
        (set->original != nullptr || !keep_original) && (set->marks != nullptr || marks_bytes == 0))
        return true;
    release_buffers(set);
    return false;
}

void release_buffers(BandBuffers* set) {
    std::free(set->target);
    std::free(set->source);
    std::free(set->original);
    std::free(set->marks);
    *set = {};
}

bool fill_pool(BufferPool* pool, uint32_t wanted, uint64_t size, bool keep_original,
               uint64_t marks_bytes) {
    for (; pool->count < std::min(wanted, max_bands); ++pool->count)
        if (!allocate_buffers(&pool->sets[pool->count], size, keep_original, marks_bytes))
            break;
    return pool->count != 0;
}

void empty_pool(BufferPool* pool) {
    for (uint32_t i = 0; i < pool->count; ++i)
        release_buffers(&pool->sets[i]);
    pool->count = 0;
}
