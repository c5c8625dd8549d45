// The processor's answer for cpu_dispatch.h: AVX2 where the processor has it (CPUID leaf 7) and
// the system saves the AVX registers across task switches (CPUID leaf 1's OSXSAVE and AVX, then
// the SSE and AVX state bits of XCR0).
#include "kernels/cpu_dispatch.h"

#if defined(__x86_64__)
#include <atomic>
#include <cstdint>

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
