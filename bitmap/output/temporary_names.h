// temporary_names.h - the names of temporary files in progress, listed in a fixed, lock-free
// table so that a signal handler can remove them (bitmap_remove_temporary_files).
#pragma once

#include <cstddef>
#include <cstdint>

// A temporary name keeps at most this much of the output's own name, so that with the leading
// dot and the suffix it stays within NAME_MAX (255).
inline constexpr size_t max_kept_name_length = 200;
inline constexpr size_t suffix_length = 6;
// ".", the kept name, ".", the suffix and the terminating zero.
inline constexpr size_t temporary_name_size = max_kept_name_length + suffix_length + 3;

// A listed name, as its save holds it.
struct Listing {
    int slot = -1;
    uint32_t state = 0; // the state that marks the slot as this save's
};

// Lists `name` in `folder` for removal by a signal handler; a full table lists nothing, and the
// save goes on unlisted.
Listing list_temporary(int folder, const char* name);
// Unlists it: renamed into place or removed. A name that a handler took meanwhile stays its.
void unlist_temporary(Listing* listing);

// A fresh temporary name for a file beside `base`: ".BASE.XXXXXX", with a random suffix.
void make_temporary_name(const char* base, char (&name)[temporary_name_size]);
