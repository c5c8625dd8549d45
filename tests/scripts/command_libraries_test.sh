#!/usr/bin/env bash
# command_libraries_test.sh COMMAND WHOLE
#
# What the command loads when it starts: the C library alone (it calls nothing of the C++
# runtime, and is linked --as-needed, so that no start pays for loading libstdc++, libm and
# libgcc_s); or, linked whole (WHOLE = ON), nothing at all, without the dynamic loader.
set -euo pipefail
command=$1
whole=$2
command -v readelf >/dev/null || { echo "command_libraries: readelf missing (apt-get install binutils)"; exit 77; }
needed=$(readelf -d "$command" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
interpreter=$(readelf -l "$command" | grep -c 'Requesting program interpreter' || true)
case "$whole" in
ON | on | TRUE | true | 1)
    if [ -n "$needed" ] || [ "$interpreter" -ne 0 ]; then
        echo "command_libraries: the command, linked whole, loads: ${needed:-the dynamic loader}" >&2
        exit 1
    fi
    echo "command_libraries: the command loads nothing" ;;
*)
    if [ "$needed" != "libc.so.6 " ]; then
        echo "command_libraries: the command loads '$needed', not the C library alone" >&2
        exit 1
    fi
    echo "command_libraries: the command loads the C library alone" ;;
esac
