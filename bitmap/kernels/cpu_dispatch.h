// cpu_dispatch.h - which copy of the pixel loops this process runs, chosen once. Moving 3-byte
// pixels to and from 4-byte words needs byte shuffles that baseline x86-64 lacks, so the loops
// are compiled for AVX2 as well as for the baseline processor there, and chosen at run time;
// kernel_table.h holds the copies of the stream's loops that each choice runs.
#pragma once

#include <cstdint>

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

// The copies of the loops, by the names that COLOUR_TRANSFER_KERNELS takes. A loop compiled in
// two copies only (the baseline's and AVX2's) runs its baseline copy under `portable` too.
enum class KernelChoice : uint8_t {
    portable, // plain loops without intrinsics, for the baseline processor: all that runs off
              // x86-64
    baseline, // the x86-64 baseline (SSE2), with its intrinsics where a loop has some
    avx2,     // x86-64 processors with AVX2
};

inline constexpr KernelChoice all_kernel_choices[] = {KernelChoice::portable,
                                                      KernelChoice::baseline, KernelChoice::avx2};

const char* kernel_choice_name(KernelChoice choice);

// Whether this processor runs the choice's loops.
bool kernel_choice_runs_here(KernelChoice choice);

// The loops of this process, chosen at the first call: those that COLOUR_TRANSFER_KERNELS names
// where this processor runs them, else the fastest that it runs. A value that it cannot run, or
// does not know, leaves the choice as it would be without one: the library goes on working for
// its caller, and the command, which reads the variable first, refuses it (chosen_kernels_name).
KernelChoice chosen_kernels();

// The name of chosen_kernels(), as the variable spells it.
const char* chosen_kernels_name();
