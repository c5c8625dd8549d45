// The temporary names of saves in progress. A named temporary file exists only where it can be
// removed, and only while it is listed here: its name is listed before it is made and unlisted
// after it is renamed, so that a signal at any moment finds it. The table is fixed and lock-free,
// since a signal handler may empty it (bitmap_remove_temporary_files is async-signal-safe).
#include "output/temporary_names.h"

#include "colour-transfer/bitmap.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Saves that may run at once and still be cleaned up after a signal; a save beyond this many
// goes on, unlisted.
constexpr size_t max_temporary_files = 64;

// A slot's state: its kind in the low two bits, and above them a generation that grows each
// time the slot is freed, so that a save that lost its slot to a signal handler cannot free
// the slot of the save that took it next.
constexpr uint32_t slot_free = 0;
constexpr uint32_t slot_filling = 1;
constexpr uint32_t slot_listed = 2;
constexpr uint32_t slot_removing = 3;
constexpr uint32_t slot_kind_mask = 3;

struct TemporarySlot {
    std::atomic<uint32_t> state{slot_free};
    int folder = -1;
    char name[temporary_name_size] = {};
};

TemporarySlot temporary_slots[max_temporary_files];
static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "the signal-safe table needs lock-free atomics");

uint32_t next_free(uint32_t state);

} // namespace

void bitmap_remove_temporary_files(void) {
    for (TemporarySlot& slot : temporary_slots) {
        uint32_t seen = slot.state.load(std::memory_order_acquire);
        if ((seen & slot_kind_mask) != slot_listed)
            continue;
        const uint32_t generation = seen & ~slot_kind_mask;
        if (slot.state.compare_exchange_strong(seen, generation | slot_removing)) {
            os_remove(slot.folder, slot.name);
            slot.state.store(next_free(generation));
        }
    }
}

Listing list_temporary(int folder, const char* name) {
    for (size_t i = 0; i < max_temporary_files; ++i) {
        TemporarySlot& slot = temporary_slots[i];
        uint32_t seen = slot.state.load();
        if ((seen & slot_kind_mask) != slot_free)
            continue;
        const uint32_t generation = seen & ~slot_kind_mask;
        if (slot.state.compare_exchange_strong(seen, generation | slot_filling)) {
            slot.folder = folder;
            std::snprintf(slot.name, sizeof slot.name, "%s", name);
            slot.state.store(generation | slot_listed, std::memory_order_release);
            return {static_cast<int>(i), generation | slot_listed};
        }
    }
    return {};
}

void unlist_temporary(Listing* listing) {
    if (listing->slot < 0)
        return;
    // If a handler has taken it meanwhile, the handler frees it.
    uint32_t expected = listing->state;
    temporary_slots[listing->slot].state.compare_exchange_strong(expected, next_free(expected));
    listing->slot = -1;
}

void make_temporary_name(const char* base, char (&name)[temporary_name_size]) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    uint8_t noise[suffix_length] = {};
    if (!os_random(noise, sizeof noise)) {
        // No entropy yet: the process id and a counter still make names unlikely to collide,
        // and the exclusive create catches the rest.
        uint64_t mix = (uint64_t{os_process_id()} << 32) ^ ++counter;
        for (uint8_t& byte : noise) {
            mix = mix * 6364136223846793005u + 1442695040888963407u;
            byte = static_cast<uint8_t>(mix >> 56);
        }
    }
    char suffix[suffix_length + 1];
    for (size_t i = 0; i < suffix_length; ++i)
        suffix[i] = alphabet[noise[i] % (sizeof alphabet - 1)];
    suffix[suffix_length] = '\0';
    const size_t kept = std::min(std::strlen(base), max_kept_name_length);
    std::snprintf(name, sizeof name, ".%.*s.%s", static_cast<int>(kept), base, suffix);
}

namespace {

uint32_t next_free(uint32_t state) {
    return ((state >> 2) + 1) << 2 | slot_free;
}

} // namespace
