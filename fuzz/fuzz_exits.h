// Shared by the fuzz targets: where a refusal jumps to, and scratch files for the module's paths.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <string>

// Set with setjmp before calling into the module; a report longjmps here.
extern std::jmp_buf refusal;
extern const char* refusal_message;

// A private directory for this process, made once and reused by every input.
const std::string& scratch_directory();

// Writes bytes to a path, aborting on failure (a harness fault, not a finding).
void write_scratch_file(const std::string& path, const uint8_t* data, size_t size);

// Reads a whole file, aborting on failure.
std::string read_scratch_file(const std::string& path);
