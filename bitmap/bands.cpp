#include "bands.h"

#include "bitmap.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <pthread.h>
#include <sched.h>

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BANDS_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BANDS_UNDER_SANITIZER 1
#endif

// A band's deepest calls (the paint and the walks, a read or a write) need a few kilobytes; the
// sanitizers' instrumentation needs many times that.
#if defined(BANDS_UNDER_SANITIZER)
constexpr size_t band_stack_size = size_t{4} << 20;
#else
constexpr size_t band_stack_size = size_t{256} << 10;
#endif

// 0 until a program chooses; then the count it chose plus one, so that a chosen 0 (automatic)
// is told apart from no choice.
std::atomic<uint32_t> chosen_count{0};

// COLOUR_TRANSFER_THREADS: a positive decimal count; unset, empty, 0 or anything else is
// automatic (0).
uint32_t environment_count() {
    static const uint32_t count = [] {
        const char* text = std::getenv("COLOUR_TRANSFER_THREADS");
        if (text == nullptr || *text == '\0')
            return uint32_t{0};
        uint64_t value = 0;
        for (const char* digit = text; *digit != '\0'; ++digit) {
            if (*digit < '0' || *digit > '9')
                return uint32_t{0};
            value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(*digit - '0'), 1u << 16);
        }
        return static_cast<uint32_t>(value);
    }();
    return count;
}

uint32_t affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<uint32_t>(std::max(1, CPU_COUNT(&set)));
}

// The count a program or the environment asked for, 0 for automatic.
uint32_t requested_threads() {
    const uint32_t chosen = chosen_count.load(std::memory_order_relaxed);
    return chosen != 0 ? chosen - 1 : environment_count();
}

struct Band {
    BandWork work;
    void* context;
    uint64_t first;
    uint64_t end;
};

void* run_band(void* argument) {
    const Band* band = static_cast<const Band*>(argument);
    band->work(band->context, band->first, band->end);
    return nullptr;
}

} // namespace

void bitmap_set_thread_count(uint32_t count) {
    chosen_count.store(std::min<uint32_t>(count, 1u << 16) + 1, std::memory_order_relaxed);
}

uint32_t band_count(uint64_t parts, uint64_t bytes) {
    const uint32_t requested = requested_threads();
    const uint64_t cpus = std::min(affinity_cpus(), max_band_threads);
    // An explicit count is taken as given, within the CPUs; automatic also weighs the work.
    const uint64_t threads = requested != 0
                                 ? std::min<uint64_t>(requested, cpus)
                                 : std::min({cpus, uint64_t{max_threads},
                                             std::max<uint64_t>(1, bytes / min_bytes_per_band)});
    return static_cast<uint32_t>(std::max<uint64_t>(1, std::min(threads, parts)));
}

void run_bands(uint64_t parts, uint32_t bands, BandWork work, void* context) {
    bands = static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(bands, parts)));
    if (bands == 1) {
        work(context, 0, parts);
        return;
    }
    Band descriptions[max_band_threads];
    pthread_t threads[max_band_threads];
    bool started[max_band_threads] = {};
    bands = std::min(bands, max_band_threads);
    for (uint32_t i = 0; i < bands; ++i)
        descriptions[i] = {work, context, parts * i / bands, parts * (i + 1) / bands};
    // Small stacks: the bands need little, and each thread's stack counts against a limit on
    // address space (ulimit -v) whether it is used or not.
    pthread_attr_t attributes;
    const bool sized = pthread_attr_init(&attributes) == 0;
    if (sized)
        pthread_attr_setstacksize(&attributes, band_stack_size);
    for (uint32_t i = 0; i + 1 < bands; ++i)
        started[i] = pthread_create(&threads[i], sized ? &attributes : nullptr, run_band,
                                    &descriptions[i]) == 0;
    if (sized)
        pthread_attr_destroy(&attributes);
    run_band(&descriptions[bands - 1]);
    for (uint32_t i = 0; i + 1 < bands; ++i) {
        if (started[i])
            pthread_join(threads[i], nullptr);
        else
            run_band(&descriptions[i]);
    }
}
