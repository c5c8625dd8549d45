// checks.h - what the benchmark checks of an output before it times the tool that wrote it.
#pragma once

#include "pairs.h"

#include <cstdint>
#include <string>

// A digest of the red, green and blue of every pixel, or 0 if the file is not a bitmap the module
// can read; two outputs with the same pixels have the same digest.
uint64_t pixels_of(const std::string& path);

// Checks `samples` pixels spread over the output of a plain bottom-up pair: red where the source
// is red, the target's pixel elsewhere, and the header and size as the target's. For pairs too
// large to digest.
bool sampled_check(const Pair& pair, const std::string& output, int samples);
