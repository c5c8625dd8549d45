// cpu_dispatch.h - the one place that chooses between a loop compiled for AVX2 and the same loop
// for the baseline processor. Moving 3-byte pixels to and from 4-byte words needs byte shuffles
// that baseline x86-64 lacks, so the pixel loops are compiled twice there and chosen at run time.
#pragma once

#if defined(__x86_64__)
// Marks the AVX2 copy of a loop.
#define BITMAP_AVX2 [[gnu::target("avx2")]]

// Whether the processor, and the system, run AVX2: asked of the processor on the first call,
// rather than with __builtin_cpu_supports, whose run-time support asks a dozen questions of it
// at every start of a program, about 30 microseconds under a hypervisor, which answers each.
bool processor_has_avx2();
#else
#define BITMAP_AVX2
#endif

// Calls `avx2` where the processor has AVX2, else `baseline`: two compilations of one function.
template <typename Function, typename... Arguments>
[[gnu::always_inline]] inline auto fastest(Function avx2, Function baseline,
                                           Arguments... arguments) {
#if defined(__x86_64__)
    if (processor_has_avx2())
        return avx2(arguments...);
#else
    (void)avx2;
#endif
    return baseline(arguments...);
}
