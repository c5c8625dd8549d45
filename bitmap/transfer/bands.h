// bands.h - the transfer's work in bands side by side, over for_each_band: the buffers of every
// band, all taken on the calling thread before any band starts, and the runner that gives each
// band a set of its own and stops every band at the first failure.
#pragma once

#include "base/threads.h"
#include "colour-transfer/bitmap.h"
#include "transfer/state.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

// A thread's first malloc would reserve an arena of its own, 64 MiB of address space, which a
// limit on address space (ulimit -v) may refuse where one thread's buffers fit; so the threads
// allocate nothing, and take their buffers from here.
struct BufferPool {
    BandBuffers sets[max_bands];
    uint32_t count = 0;
};

// A set of buffers of `size` bytes, with a copy of the target's piece where `keep_original`, and
// a mask of a piece's matches of `marks_bytes` where that is not 0.
bool allocate_buffers(BandBuffers* set, uint64_t size, bool keep_original, uint64_t marks_bytes);
void release_buffers(BandBuffers* set);

// Up to `wanted` sets of buffers; false where not even one can be had.
bool fill_pool(BufferPool* pool, uint32_t wanted, uint64_t size, bool keep_original,
               uint64_t marks_bytes);
void empty_pool(BufferPool* pool);

// The first failure of any band, with its reason; later ones are dropped. The other bands read
// `failed` only to stop early; the status and reason are read after they have all been joined.
struct Failure {
    std::atomic<bool> failed{false};
    BitmapStatus status = BITMAP_OK;
    int reason = 0;

    void set(BitmapStatus failure) {
        const int why = errno;
        if (!failed.exchange(true)) {
            status = failure;
            reason = why;
        }
    }
    BitmapStatus result() const {
        if (!failed.load())
            return BITMAP_OK;
        errno = reason;
        return status;
    }
};

// Runs work(buffers, part) for every part of [0, parts), in up to `bands` bands side by side,
// each with a set of buffers of its own from the pool: fewer bands where fewer sets could be
// had. Stops at the first failure, whose status it returns with its reason in errno.
template <typename Work>
BitmapStatus run_in_bands(const BufferPool& pool, uint64_t parts, uint32_t bands, Work&& work) {
    Failure failure;
    std::atomic<uint32_t> next_set{0};
    for_each_band(parts, std::min(bands, pool.count), [&](uint64_t first, uint64_t end) {
        const BandBuffers& band_buffers = pool.sets[next_set.fetch_add(1)];
        for (uint64_t part = first; part < end && !failure.failed; ++part)
            if (const BitmapStatus problem = work(band_buffers, part))
                failure.set(problem);
    });
    return failure.result();
}
