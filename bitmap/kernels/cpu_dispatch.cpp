// The processor's answer for cpu_dispatch.h: AVX2 where the processor has it (CPUID leaf 7) and
// the system saves the AVX registers across task switches (CPUID leaf 1's OSXSAVE and AVX, then
// the SSE and AVX state bits of XCR0); and the one choice of loops that follows, with the
// variable that forces another.
#include "kernels/cpu_dispatch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)

namespace {

// 0 until asked, then 1 (no) or 2 (yes). Threads that ask at once find the same answer.
std::atomic<int> avx2_answer{0};

struct Registers {
    uint32_t a, b, c, d;
};

Registers cpuid(uint32_t leaf, uint32_t subleaf) {
    Registers found{};
    __asm__ volatile("cpuid"
                     : "=a"(found.a), "=b"(found.b), "=c"(found.c), "=d"(found.d)
                     : "a"(leaf), "c"(subleaf));
    return found;
}

bool ask_avx2() {
    if (cpuid(0, 0).a < 7)
        return false;
    constexpr uint32_t osxsave = 1u << 27, avx = 1u << 28;
    if ((cpuid(1, 0).c & (osxsave | avx)) != (osxsave | avx))
        return false;
    uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    constexpr uint32_t sse_and_avx_state = 0x6;
    if ((low & sse_and_avx_state) != sse_and_avx_state)
        return false;
    constexpr uint32_t avx2 = 1u << 5;
    return (cpuid(7, 0).b & avx2) != 0;
}

} // namespace

bool processor_has_avx2() {
    int answer = avx2_answer.load(std::memory_order_relaxed);
    if (answer == 0) {
        answer = ask_avx2() ? 2 : 1;
        avx2_answer.store(answer, std::memory_order_relaxed);
    }
    return answer == 2;
}
#endif

const char* kernel_choice_name(KernelChoice choice) {
    switch (choice) {
    case KernelChoice::baseline:
        return "baseline";
    case KernelChoice::avx2:
        return "avx2";
    case KernelChoice::portable:
        break;
    }
    return "portable";
}

bool kernel_choice_runs_here(KernelChoice choice) {
#if defined(__x86_64__)
    return choice != KernelChoice::avx2 || processor_has_avx2();
#else
    return choice == KernelChoice::portable;
#endif
}

namespace {

KernelChoice fastest_kernels() {
    for (const KernelChoice choice : {KernelChoice::avx2, KernelChoice::baseline})
        if (kernel_choice_runs_here(choice))
            return choice;
    return KernelChoice::portable;
}

KernelChoice choose_kernels() {
    const char* wanted = std::getenv("COLOUR_TRANSFER_KERNELS");
    if (wanted != nullptr)
        for (const KernelChoice choice : all_kernel_choices)
            if (std::strcmp(wanted, kernel_choice_name(choice)) == 0 &&
                kernel_choice_runs_here(choice))
                return choice;
    return fastest_kernels();
}

} // namespace

namespace {

// 0 until chosen, then the choice plus one. Threads that choose at once choose the same.
std::atomic<uint8_t> chosen_answer{0};

} // namespace

KernelChoice chosen_kernels() {
    uint8_t answer = chosen_answer.load(std::memory_order_relaxed);
    if (answer == 0) {
        answer = static_cast<uint8_t>(static_cast<uint8_t>(choose_kernels()) + 1);
        chosen_answer.store(answer, std::memory_order_relaxed);
    }
    return static_cast<KernelChoice>(answer - 1);
}

const char* chosen_kernels_name() {
    return kernel_choice_name(chosen_kernels());
}
