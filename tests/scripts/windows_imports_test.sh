#!/usr/bin/env bash
# The Windows executable is static: it imports only DLLs that every Windows has, none of the
# compiler's own (libstdc++, libgcc, winpthread), so that it runs without anything beside it.
set -euo pipefail
objdump=$1
executable=$2
imports=$("$objdump" -p "$executable" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$imports" ] || { echo "no imports found in $executable" >&2; exit 1; }
status=0
while read -r dll; do
    case "${dll,,}" in
    kernel32.dll | msvcrt.dll | bcrypt.dll | advapi32.dll | ntdll.dll | api-ms-win-*) ;;
    *) echo "$executable imports $dll, which Windows does not have by itself" >&2; status=1 ;;
    esac
done <<<"$imports"
exit $status
