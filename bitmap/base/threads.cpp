// The module's threads: bitmap_set_thread_count, COLOUR_TRANSFER_THREADS, the count a job gets,
// and the bands it runs on them (threads.h).
#include "base/threads.h"

#include "base/decimal.h"
#include "colour-transfer/bitmap.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define THREADS_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define THREADS_UNDER_SANITIZER 1
#endif

// A band's deepest calls (the paint and the walks, a read or a write) need a few kilobytes; the
// sanitizers' instrumentation needs many times that. Each thread's stack counts against a limit
// on address space (ulimit -v) whether it is used or not.
#if defined(THREADS_UNDER_SANITIZER)
constexpr size_t band_stack_size = size_t{4} << 20;
#else
constexpr size_t band_stack_size = size_t{256} << 10;
#endif

// More than any machine's CPUs; a larger request is taken as this.
constexpr uint64_t max_requested_threads = uint64_t{1} << 16;

// 0 until a program chooses; then the count it chose plus one, so that a chosen 0 (automatic)
// is told apart from no choice.
std::atomic<uint32_t> chosen_count{0};

// COLOUR_TRANSFER_THREADS, once read: 0 until then, else the count plus one.
std::atomic<uint32_t> environment_count_read{0};

struct Band {
    BandWork work;
    void* context;
    uint64_t first;
    uint64_t end;
};

uint32_t environment_count();
uint32_t requested_threads();
void* run_band(void* argument);

} // namespace

void bitmap_set_thread_count(uint32_t count) {
    chosen_count.store(static_cast<uint32_t>(std::min<uint64_t>(count, max_requested_threads)) + 1,
                       std::memory_order_relaxed);
}

uint32_t band_count(uint64_t parts, uint64_t bytes, uint32_t automatic_cap) {
    const uint32_t requested = requested_threads();
    const uint64_t cpus = std::min(os_cpu_count(), max_bands);
    // A set count is taken as given, within the CPUs; automatic also weighs the work.
    const uint64_t threads = requested != 0
                                 ? std::min<uint64_t>(requested, cpus)
                                 : std::min({cpus, uint64_t{automatic_cap},
                                             std::max<uint64_t>(1, bytes / min_bytes_per_band)});
    return static_cast<uint32_t>(std::max<uint64_t>(1, std::min(threads, parts)));
}

void run_bands(uint64_t parts, uint32_t bands, BandWork work, void* context) {
    bands = static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(bands, parts)));
    if (bands == 1) {
        work(context, 0, parts);
        return;
    }
    Band descriptions[max_bands];
    Thread threads[max_bands];
    bool started[max_bands] = {};
    bands = std::min(bands, max_bands);
    for (uint32_t i = 0; i < bands; ++i)
        descriptions[i] = {work, context, parts * i / bands, parts * (i + 1) / bands};
    for (uint32_t i = 0; i + 1 < bands; ++i)
        started[i] = os_start_thread(&threads[i], run_band, &descriptions[i], band_stack_size);
    run_band(&descriptions[bands - 1]);
    for (uint32_t i = 0; i + 1 < bands; ++i) {
        if (started[i])
            os_join_thread(&threads[i]);
        else
            run_band(&descriptions[i]);
    }
}

namespace {

// COLOUR_TRANSFER_THREADS: a positive decimal count; unset, empty, 0 or anything else is
// automatic (0). Read once and kept in an atomic rather than a function's static, whose guard
// would be the C++ runtime's (__cxa_guard_acquire), which may throw: the library calls nothing
// of that runtime. Threads that race to the first read each read the same text.
uint32_t environment_count() {
    uint32_t read = environment_count_read.load(std::memory_order_relaxed);
    if (read == 0) {
        const char* text = std::getenv("COLOUR_TRANSFER_THREADS");
        uint64_t value = 0;
        if (text == nullptr || !parse_decimal(text, max_requested_threads, &value))
            value = 0;
        read = static_cast<uint32_t>(value) + 1;
        environment_count_read.store(read, std::memory_order_relaxed);
    }
    return read - 1;
}

// The count a program or the environment asked for, 0 for automatic.
uint32_t requested_threads() {
    const uint32_t chosen = chosen_count.load(std::memory_order_relaxed);
    return chosen != 0 ? chosen - 1 : environment_count();
}

void* run_band(void* argument) {
    const Band* band = static_cast<const Band*>(argument);
    band->work(band->context, band->first, band->end);
    return nullptr;
}

} // namespace
