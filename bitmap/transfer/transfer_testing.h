// transfer_testing.h - the streaming transfer's internal setting, for tests: not in the installed
// header.
#pragma once

#include <cstdint>

// The most bytes of either file that one piece of the transfer holds (at least 4); 0 restores the
// default. Small pieces let small files cross piece boundaries in tests.
void transfer_set_piece_size(uint64_t bytes);

// The bands that the pieces of the last transfer to write its pixel array were to run in.
uint32_t transfer_last_band_count();
