// threads.h - the one place where the module uses threads: a function run over bands of rows (or
// of any other range of like parts), each band on a thread of its own; and how many threads
// that may be, for the whole process.
//
// The count is bitmap_set_thread_count(n) where a program has called it, else
// COLOUR_TRANSFER_THREADS (read once), else automatic: one thread for each min_bytes_per_band of
// memory traffic, at most automatic_thread_cap, and no more than the CPUs of the process's
// affinity mask. A set count is lowered to those CPUs and to max_bands. A job never gets more
// bands than it has parts. 1 is the single-thread path: the band runs on the calling thread and
// no thread is started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Measured here (bench/), filling fresh memory and walking pixels stop getting faster beyond
// this many threads: the memory bandwidth of one process is used up. Only the automatic count
// stops here.
inline constexpr uint32_t automatic_thread_cap = 4;

// However many threads are asked for, a job runs at most this many bands at once.
inline constexpr uint32_t max_bands = 64;

// Starting a thread costs about as much as moving this much memory, so a band must have at
// least this much work to be worth one.
inline constexpr uint64_t min_bytes_per_band = uint64_t{8} << 20;

// The number of bands for a job of `parts` parts that moves `bytes` bytes of memory; the
// automatic count stops at `automatic_cap`, where the job knows its own bound is lower.
uint32_t band_count(uint64_t parts, uint64_t bytes, uint32_t automatic_cap = automatic_thread_cap);

using BandWork = void (*)(void* context, uint64_t first, uint64_t end);

// Runs work(context, first, end) over [0, parts) cut into `bands` contiguous bands of nearly
// equal size, and returns when every band is done. The last band runs on the calling thread, and
// so does any band whose thread cannot be started. The bands must not overlap in what they
// write; work reports its failures through `context`, never by ending the process. The threads
// have small stacks, and should allocate nothing: a thread's first malloc reserves an arena of
// address space of its own.
void run_bands(uint64_t parts, uint32_t bands, BandWork work, void* context);

template <typename Work> void for_each_band(uint64_t parts, uint32_t bands, Work&& work) {
    using Callable = std::remove_reference_t<Work>;
    run_bands(
        parts, bands,
        [](void* context, uint64_t first, uint64_t end) {
            (*static_cast<Callable*>(context))(first, end);
        },
        &work);
}
