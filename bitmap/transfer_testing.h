// transfer_testing.h - the streaming transfer's internal setting, for tests: not in the installed
// header.
#pragma once

#include <cstdint>

// The most bytes of either file that one piece of the transfer holds (at least 4); 0 restores the
// default. Small pieces let small files cross piece boundaries in tests.
void transfer_set_piece_size(uint64_t bytes);
