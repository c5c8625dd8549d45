// The Win32 layer's signals, processes, threads and memory. The layer's other calls are in the
// files that windows_internal.h lists.
#include "platform.h"
#include "windows_internal.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <bcrypt.h>

namespace {

// Carries both the function and its argument through the single pointer that CreateThread passes.
// It lives on the heap because os_start_thread may return before the new thread has read it.
struct ThreadStart {
    void* (*run)(void*);
    void* argument;
};

DWORD WINAPI thread_main(void* start_pointer) {
    // Copied and freed before the run, so that the block is released even if run never returns.
    // What run returns is dropped.
    const ThreadStart start = *static_cast<ThreadStart*>(start_pointer);
    std::free(start_pointer);
    start.run(start.argument);
    return 0;
}

} // namespace

// ---- Signals ----

// A pipe whose reader has gone fails the write with ERROR_NO_DATA; there is no signal.
void os_hold_pipe_signal(PipeSignalHold*) {}
void os_release_pipe_signal(PipeSignalHold*, bool) {}

// ---- Processes, threads and memory ----

uint32_t os_process_id() {
    return GetCurrentProcessId();
}

bool os_random(uint8_t* bytes, size_t size) {
    // The count is 32 bits wide, so a larger size is refused rather than cut short; 0 is the
    // status for success.
    return size <= ULONG_MAX && BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size),
                                                BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

// The CPUs of the process's affinity mask.
uint32_t os_cpu_count() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    // One bit per CPU: a mask of 0xF gives 4. The mask is zero when the process has threads in
    // several processor groups, and then the active processors of all groups are counted, with 1
    // as the least.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
        process_mask != 0)
        return static_cast<uint32_t>(__builtin_popcountll(process_mask));
    return std::max<uint32_t>(1, GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

bool os_start_thread(Thread* thread, void* (*run)(void*), void* argument, size_t stack_size) {
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr)
        return false;
    *start = ThreadStart{run, argument};
    // With this flag stack_size is the address space reserved, not the memory committed at the
    // start.
    const HANDLE handle = CreateThread(nullptr, stack_size, thread_main, start,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // No thread ran, so the block is still this function's to free.
    if (handle == nullptr) {
        std::free(start);
        return false;
    }
    thread->handle = reinterpret_cast<uint64_t>(handle);
    return true;
}

// Call once for each started thread: the handle is closed here and must not be used again.
void os_join_thread(Thread* thread) {
    const auto handle = reinterpret_cast<HANDLE>(thread->handle);
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
}

uint8_t* os_map_memory(uint64_t size) {
    // Where size_t has 32 bits, the cast below would otherwise map too little and report success.
    if (size > SIZE_MAX)
        return nullptr;
    return static_cast<uint8_t*>(
        VirtualAlloc(nullptr, static_cast<size_t>(size), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void os_unmap_memory(uint8_t* memory, uint64_t) {
    // MEM_RELEASE frees the whole reservation and demands a size of 0, so the caller's size goes
    // unused; memory must be the address that os_map_memory returned.
    if (memory != nullptr)
        VirtualFree(memory, 0, MEM_RELEASE);
}

void os_populate_memory(uint8_t*, uint64_t) {}

uint64_t os_page_size() {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    return system.dwPageSize;
}
