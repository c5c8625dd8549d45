// The exits of the image module for fuzzing builds: instead of ending the process, a report
// jumps back to the fuzz target, which counts it as a clean refusal. The module releases what it
// owns before it reports, so nothing leaks across the jump.
#include "fuzz_exits.h"

#include "bitmap_format.h"

#include <cerrno>
#include <cstdlib>

std::jmp_buf refusal;
const char* refusal_message = nullptr;

void fatal_error(const char* message) {
    refusal_message = message;
    std::longjmp(refusal, 1);
}

void report_open_error() {
    refusal_message = "Error opening file";
    std::longjmp(refusal, 1);
}
