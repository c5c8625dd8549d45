// reservation.h - the blocks a write will need, allocated before it begins, so that a disk
// without room fails before a byte is written; and given back when the room is not there, so
// that a failed reservation never leaves the disk fuller than it found it.
#pragma once

#include <cstddef>
#include <cstdint>

// Allocates the blocks of a new, empty file of `size` bytes in one call, and gives it that size:
// measured here, that makes the write of a large file faster than letting each write allocate.
// False only when there is no room; a file system without fallocate gets its blocks from the
// writes. What a failed call took is given back.
bool reserve_new_file(int fd, uint64_t size);

// The reservation of an overwritten file: only the holes that the overwrite will fill and
// the growth past the file's old end are allocated, never a hole that stays as it is.
struct Reservation {
    int fd = -1;
    uint64_t old_size = 0;
    uint64_t unit = 1; // the file system's allocation unit
    // The units taken so far, as start and end offsets, given back if a later range fails.
    uint64_t (*filled)[2] = nullptr;
    size_t count = 0;
    size_t capacity = 0;
};

Reservation begin_reservation(int fd, uint64_t old_size);
// Allocates what writing bytes start .. end - 1 will need. On a failure (no room, no memory for
// the record) every block this reservation took is given back first, and errno says why.
bool reserve_range(Reservation* reservation, uint64_t start, uint64_t end);
// Forgets the record, keeping the blocks.
void end_reservation(Reservation* reservation);
