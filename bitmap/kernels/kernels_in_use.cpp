// The pixel loops' name, from the processor's answer that cpu_dispatch.h's choice is made by.
#include "kernels/kernels_in_use.h"

#include "kernels/cpu_dispatch.h"

const char* kernels_in_use() {
#if defined(__x86_64__)
    return processor_has_avx2() ? "avx2" : "baseline";
#else
    return "portable";
#endif
}
