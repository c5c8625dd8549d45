// stream_setting.h - the streaming transfer's piece size and the module's thread count, set for
// the life of a test, for the tests that call bitmap_transfer_colour in the test's own process.
#pragma once

#include "colour-transfer/bitmap.h"
#include "transfer/transfer_testing.h"

#include <cstdint>

// The piece size and thread count of the module for the life of a test.
struct Setting {
    Setting(uint64_t piece_size, uint32_t threads) {
        transfer_set_piece_size(piece_size);
        bitmap_set_thread_count(threads);
    }
    ~Setting() {
        transfer_set_piece_size(0);
        bitmap_set_thread_count(0);
    }
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;
};
