// windows_testing.h - the Win32 layer's fault injection, for tests: not in the installed header.
#pragma once

// Makes the path buffer that the layer allocates `count` allocations from now (0: the next one)
// fail, as where memory has run out; a negative count makes none fail.
void windows_fail_path_buffer_after(int count);
// Whether the failure set above is still to come: false once it has happened, or where none is
// set.
bool windows_path_buffer_failure_pending();
