// Blocks allocated before they are written. A new file is allocated whole. A file rewritten in
// place may be sparse (a disk image, a file written by seeking): allocating it whole would fill
// holes that nothing writes, and could fill the disk. So only the holes in the ranges that will
// be written, and the growth past the old end, are allocated, each one recorded; a failure gives
// every one of them back: the holes are punched again and the growth cut off.
#include "reservation.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Allocates bytes start .. end - 1 (`mode` as for fallocate). A file system without fallocate
// reports EOPNOTSUPP: its blocks come from the writes, and that is no failure.
bool allocate(int fd, int mode, uint64_t start, uint64_t end) {
    return start >= end ||
           fallocate(fd, mode, static_cast<off_t>(start), static_cast<off_t>(end - start)) == 0 ||
           (errno != ENOSPC && errno != EDQUOT && errno != EFBIG);
}

void punch(int fd, uint64_t start, uint64_t end) {
    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
              static_cast<off_t>(end - start));
}

// Gives back what the reservation took: a hole punched where the file ended up none, and the
// blocks past the end, which a cut to the same size releases.
void give_back(Reservation* reservation) {
    const int reason = errno;
    for (size_t i = 0; i < reservation->count; ++i)
        punch(reservation->fd, reservation->filled[i][0], reservation->filled[i][1]);
    if (ftruncate(reservation->fd, static_cast<off_t>(reservation->old_size)) != 0) {
        // The cut changes nothing that was there; where it fails, the blocks stay reserved.
    }
    end_reservation(reservation);
    errno = reason;
}

bool record(Reservation* reservation, uint64_t start, uint64_t end) {
    if (reservation->count == reservation->capacity) {
        const size_t capacity = std::max<size_t>(16, reservation->capacity * 2);
        void* grown = std::realloc(reservation->filled, capacity * sizeof *reservation->filled);
        if (grown == nullptr) {
            errno = ENOMEM;
            return false;
        }
        reservation->filled = static_cast<uint64_t(*)[2]>(grown);
        reservation->capacity = capacity;
    }
    reservation->filled[reservation->count][0] = start;
    reservation->filled[reservation->count][1] = end;
    ++reservation->count;
    return true;
}

} // namespace

bool reserve_new_file(int fd, uint64_t size) {
    // The size too: measured here, writes into a file that has it already are faster.
    if (allocate(fd, 0, 0, size))
        return true;
    // What a partial allocation took lies past the end of the empty file.
    const int reason = errno;
    if (ftruncate(fd, 0) != 0) {
        // Nothing more to give back.
    }
    errno = reason;
    return false;
}

uint64_t next_hole(int fd, uint64_t offset, uint64_t size) {
    if (offset >= size)
        return size;
    const off_t found = lseek(fd, static_cast<off_t>(offset), SEEK_HOLE);
    return found < 0 ? size : std::min(size, static_cast<uint64_t>(found));
}

uint64_t next_data(int fd, uint64_t offset, uint64_t size) {
    if (offset >= size)
        return size;
    // ENXIO: nothing but a hole from here to the end.
    const off_t found = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    return found < 0 ? size : std::min(size, static_cast<uint64_t>(found));
}

Reservation begin_reservation(int fd, uint64_t old_size) {
    Reservation reservation;
    reservation.fd = fd;
    reservation.old_size = old_size;
    return reservation;
}

bool reserve_range(Reservation* reservation, uint64_t start, uint64_t end) {
    const int fd = reservation->fd;
    const uint64_t inside_end = std::min(end, reservation->old_size);
    for (uint64_t at = start; at < inside_end;) {
        const uint64_t hole = next_hole(fd, at, inside_end);
        if (hole >= inside_end)
            break;
        const uint64_t data = next_data(fd, hole, inside_end);
        // Recorded first, so that a partial allocation of this hole is given back too.
        if (!record(reservation, hole, data) || !allocate(fd, FALLOC_FL_KEEP_SIZE, hole, data)) {
            give_back(reservation);
            return false;
        }
        at = data;
    }
    if (end > reservation->old_size &&
        !allocate(fd, FALLOC_FL_KEEP_SIZE, std::max(start, reservation->old_size), end)) {
        give_back(reservation);
        return false;
    }
    return true;
}

void end_reservation(Reservation* reservation) {
    std::free(reservation->filled);
    reservation->filled = nullptr;
    reservation->count = 0;
    reservation->capacity = 0;
}
