// Blocks allocated before they are written. A new file is allocated whole. An overwritten file may
// be sparse (a disk image, a file written by seeking): allocating it whole would fill holes that
// nothing writes, and could fill the disk. So only the holes in the ranges that will be written,
// and the growth past the old end, are allocated, each one recorded; a failure gives every one of
// them back: the holes are punched again and the growth cut off.
//
// A file system allocates in whole units (its blocks), so an allocation that starts or ends
// inside a unit takes all of it, while a punch gives back only the units wholly inside its range.
// What is recorded is therefore the units the allocation took: each range widened to whole units,
// but for an end unit that holds data already, which was allocated before and is never punched.
#include "output/reservation.h"

#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

void give_back(Reservation* reservation);
bool remember_range(Reservation* reservation, uint64_t start, uint64_t end);
bool record_taken(Reservation* reservation, uint64_t start, uint64_t end);

} // namespace

bool reserve_new_file(int fd, uint64_t size) {
    // The size too: measured here, writes into a file that has it already are faster.
    if (os_allocate(fd, 0, size, true))
        return true;
    // What a partial allocation took lies past the end of the empty file.
    const int reason = errno;
    os_set_size(fd, 0);
    errno = reason;
    return false;
}

Reservation begin_reservation(int fd, uint64_t old_size) {
    Reservation reservation;
    reservation.fd = fd;
    reservation.old_size = old_size;
    reservation.unit = std::max<uint64_t>(1, os_allocation_unit(fd));
    return reservation;
}

bool reserve_range(Reservation* reservation, uint64_t start, uint64_t end) {
    const int fd = reservation->fd;
    const uint64_t inside_end = std::min(end, reservation->old_size);
    for (uint64_t at = start; at < inside_end;) {
        const uint64_t hole = os_next_hole(fd, at, inside_end);
        if (hole >= inside_end)
            break;
        const uint64_t data = os_next_data(fd, hole, inside_end);
        // Recorded first, so that a partial allocation of this hole is given back too.
        if (!record_taken(reservation, hole, data) || !os_allocate(fd, hole, data, false)) {
            give_back(reservation);
            return false;
        }
        at = data;
    }
    if (end > reservation->old_size) {
        // The growth: its units past the old end go with the final cut, but a unit that the old
        // end falls inside, where that was a hole, is punched like any other.
        const uint64_t growth = std::max(start, reservation->old_size);
        if (!record_taken(reservation, growth, end) || !os_allocate(fd, growth, end, false)) {
            give_back(reservation);
            return false;
        }
    }
    return true;
}

void end_reservation(Reservation* reservation) {
    std::free(reservation->filled);
    reservation->filled = nullptr;
    reservation->count = 0;
    reservation->capacity = 0;
}

namespace {

// Gives back what the reservation took: a hole punched where the file ended up none, and the
// blocks past the end, which a cut to the same size releases.
void give_back(Reservation* reservation) {
    const int reason = errno;
    for (size_t i = 0; i < reservation->count; ++i)
        os_release_blocks(reservation->fd, reservation->filled[i][0], reservation->filled[i][1]);
    // The cut changes nothing that was there; where it fails, the blocks stay reserved.
    os_set_size(reservation->fd, reservation->old_size);
    end_reservation(reservation);
    errno = reason;
}

bool remember_range(Reservation* reservation, uint64_t start, uint64_t end) {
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

// Records the units that allocating bytes start .. end - 1, none of which holds data, takes.
bool record_taken(Reservation* reservation, uint64_t start, uint64_t end) {
    const int fd = reservation->fd;
    const uint64_t unit = reservation->unit;
    uint64_t low = start / unit * unit;
    if (low < start && os_next_data(fd, low, start) < start)
        low += unit;
    uint64_t high = end % unit == 0 ? end : end - end % unit + unit;
    if (high > end && os_next_data(fd, end, high) < high)
        high -= unit;
    return low >= high || remember_range(reservation, low, high);
}

} // namespace
