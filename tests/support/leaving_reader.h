// A reader of a FIFO that takes a few bytes and goes, as a reader of the output may.
#pragma once

#if !defined(_WIN32)
#include <cstddef>
#include <string>
#include <thread>

// Runs a reader of the FIFO at `path` on a thread of its own: it takes `count` bytes, then
// closes its end, as a reader that has gone.
struct LeavingReader {
    explicit LeavingReader(const std::string& path, size_t count = 10);
    ~LeavingReader();
    LeavingReader(const LeavingReader&) = delete;
    LeavingReader& operator=(const LeavingReader&) = delete;
    // Waits for it to leave: the bytes it took.
    size_t finish();

    size_t taken = 0;
    std::thread thread;
};
#endif
