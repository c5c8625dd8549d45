// kernels_in_use.h - the name of the pixel loops this process runs, for a transfer's report.
#pragma once

// "avx2" where the loops of cpu_dispatch.h take AVX2, "baseline" elsewhere on x86-64, and
// "portable" off it: the names that COLOUR_TRANSFER_KERNELS takes.
const char* kernels_in_use();
