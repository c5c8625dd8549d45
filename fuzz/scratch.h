// Shared by the fuzz targets: scratch files for the module's paths, and the check that a refusal
// is one the module can give.
#pragma once

#include "colour-transfer/bitmap.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Aborts unless a failed load is reported with a status that has its own text and leaves no
// record behind (a harness finding, not a refusal).
void check_refusal(BitmapStatus status, const Bitmap* left);

// A private directory for this process, made once and reused by every input.
const std::string& scratch_directory();

// Writes bytes to a path, aborting on failure (a harness fault, not a finding).
void write_scratch_file(const std::string& path, const uint8_t* data, size_t size);

// Reads a whole file, aborting on failure.
std::string read_scratch_file(const std::string& path);
