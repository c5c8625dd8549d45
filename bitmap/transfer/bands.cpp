// The buffers of the transfer's bands: a set a band, each allocated once on the calling thread.
#include "transfer/bands.h"

#include "transfer/piece_writes.h"

#include <cstdlib>

bool allocate_buffers(BandBuffers* set, uint64_t size, const BufferNeeds& needs) {
    const auto take = [](bool needed, uint64_t bytes, bool* ok) {
        void* buffer = needed ? std::malloc(bytes) : nullptr;
        *ok = *ok && (buffer != nullptr || !needed);
        return buffer;
    };
    bool ok = true;
    // The target's piece may carry the fill of the row it ends.
    set->target = static_cast<uint8_t*>(take(needs.target, size + max_fill, &ok));
    set->source = static_cast<uint8_t*>(take(needs.source, size, &ok));
    set->original = static_cast<uint8_t*>(take(needs.original, size + max_fill, &ok));
    set->changed_blocks = static_cast<uint64_t*>(
        take(needs.changed_blocks, changed_blocks_words(size + max_fill) * 8, &ok));
    set->marks = static_cast<uint8_t*>(take(needs.marks_bytes != 0, needs.marks_bytes, &ok));
    if (ok)
        return true;
    release_buffers(set);
    return false;
}

void release_buffers(BandBuffers* set) {
    std::free(set->target);
    std::free(set->source);
    std::free(set->original);
    std::free(set->changed_blocks);
    std::free(set->marks);
    *set = {};
}

bool fill_pool(BufferPool* pool, uint32_t wanted, uint64_t size, const BufferNeeds& needs) {
    for (; pool->count < std::min(wanted, max_bands); ++pool->count)
        if (!allocate_buffers(&pool->sets[pool->count], size, needs))
            break;
    return pool->count != 0;
}

void empty_pool(BufferPool* pool) {
    for (uint32_t i = 0; i < pool->count; ++i)
        release_buffers(&pool->sets[i]);
    pool->count = 0;
}
