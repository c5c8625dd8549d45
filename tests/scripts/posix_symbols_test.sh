#!/usr/bin/env bash
# posix_symbols_test.sh EXECUTABLE LIBRARY
#
# Built with the POSIX platform layer, the command and the library import none of Linux's own
# calls, and name no path in /proc: what they need, macOS and the BSDs have too.
set -euo pipefail
linux_only='^(copy_file_range|statx|fallocate|fallocate64|posix_fallocate|posix_fallocate64|getrandom|sigtimedwait|sched_getaffinity|preadv2|pwritev2|splice|renameat2|syncfs|memfd_create|sendfile|sendfile64|fdatasync|pipe2|accept4|dup3|epoll_.*|inotify_.*)(@.*)?$'
status=0
for file in "$@"; do
    found=$(nm -u "$file" 2>/dev/null | awk '{print $NF}' | grep -E "$linux_only" | sort -u || true)
    if [ -n "$found" ]; then
        echo "$file imports Linux-only calls: $found" >&2
        status=1
    fi
    if strings "$file" | grep -q '/proc'; then
        echo "$file names a path in /proc" >&2
        status=1
    fi
done
exit $status
