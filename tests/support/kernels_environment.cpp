// Linked into the suites that CTest runs again under each value of COLOUR_TRANSFER_KERNELS: where
// the value names kernels that this processor cannot run, the library keeps its own choice, and
// the run would only repeat the automatic one, so every test skips, saying why.
#include "kernels/cpu_dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

class KernelsNamed : public testing::Environment {
  public:
    void SetUp() override {
        const char* wanted = std::getenv("COLOUR_TRANSFER_KERNELS");
        if (wanted != nullptr && *wanted != '\0' && std::strcmp(wanted, chosen_kernels_name()) != 0)
            GTEST_SKIP() << "COLOUR_TRANSFER_KERNELS=" << wanted
                         << ": this processor does not run those kernels";
    }
};

[[maybe_unused]] testing::Environment* const kernels_named =
    testing::AddGlobalTestEnvironment(new KernelsNamed);

} // namespace
