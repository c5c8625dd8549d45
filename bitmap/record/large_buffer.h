// large_buffer.h - the record's large buffers.
#pragma once

#include <cstdint>

// BandBuffers of any size, contents undefined. Returns nullptr when the memory cannot be had;
// release with the size that was allocated. buffer_populate makes bytes first..end-1 of a
// buffer resident in bulk, ahead of filling them; it is advice, and may do nothing.
uint8_t* buffer_allocate(uint64_t size);
void buffer_populate(uint8_t* buffer, uint64_t buffer_size, uint64_t first, uint64_t end);
void buffer_release(uint8_t* buffer, uint64_t size);
