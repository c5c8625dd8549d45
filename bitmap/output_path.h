// output_path.h - what an output path names before anything is written: a descriptor that the
// caller handed over, or a file in a folder.
#pragma once

// An output path as read when a save or transfer starts, before the module opens a file of its
// own. A descriptor path reaches a descriptor of this process (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N, ...); it may be written only where the caller held that descriptor then, so
// that it can never lead to a file the module opened itself.
struct OutputPath {
    const char* text = nullptr;
    int descriptor = -1;      // the descriptor the path names, or -1 for any other path
    bool handed_over = false; // that descriptor was open when the path was read
};

OutputPath read_output_path(const char* path);
