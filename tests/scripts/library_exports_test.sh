#!/usr/bin/env bash
# library_exports_test.sh LIBRARY HEADER C_COMPILER VERSION
#
# The shared library as other programs see it: named after its version, with the soname of its
# major number; its defined dynamic symbols exactly the functions that the header declares, each
# a plain function (no weak or unique symbol leaked from a template or an inline static), under the
# version node of the release that added it; bound when loaded (-z now); and no call into the C++
# runtime, from which an exception could come.
set -euo pipefail
library=$1
header=$2
compiler=$3
version=$4
major=${version%%.*}

for tool in nm readelf; do
    command -v "$tool" >/dev/null || { echo "library_exports: $tool missing (apt-get install binutils)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "library_exports: $*" >&2
    status=1
}

[ "$(basename "$library")" = "libcolour_transfer_bitmap.so.$version" ] ||
    fail "the library is $(basename "$library"), not libcolour_transfer_bitmap.so.$version"
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libcolour_transfer_bitmap.so.$major" ] || fail "the soname is '$soname'"
readelf -d "$library" | grep -q -E '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' ||
    fail "the library is not bound when it is loaded (-z now)"

# The header's functions, from the preprocessed header, so that names in comments do not count.
"$compiler" -E -P -x c "$header" | grep -o -E '\bbitmap_[a-z_]+[[:space:]]*\(' | tr -d ' \t(' |
    sort -u >"$work/declared.txt"
[ -s "$work/declared.txt" ] || fail "no function found in $header"

# Type and name of each defined dynamic symbol, without its version (name@@NODE); each version
# node itself is an absolute symbol of its own name.
nm -D --defined-only "$library" | awk '{print $(NF-1), $NF}' | sed 's/@.*//' |
    grep -v -E "^A COLOUR_TRANSFER_BITMAP_[0-9.]+\$" >"$work/defined.txt" || true

# The version nodes: the major number's, and one for each minor release that added a call, which
# a program built against it needs. Every call of 1.0 stays under the first.
minor=$(cut -d. -f2 <<<"$version")
nodes=$(nm -D --defined-only "$library" | awk '$(NF-1) == "A" {print $NF}' | sed 's/@.*//' | sort -u)
[ "$nodes" = "$(printf 'COLOUR_TRANSFER_BITMAP_%s\nCOLOUR_TRANSFER_BITMAP_%s.1' "$major" "$major")" ] ||
    fail "the version nodes are: $(tr '\n' ' ' <<<"$nodes")"
[ "$minor" -ge 1 ] || fail "the version $version is older than its newest node, $major.1"
added_in_1_1="bitmap_transfer_colour_report"
nm -D --defined-only "$library" | awk '$(NF-1) == "T" {print $NF}' >"$work/versioned.txt"
while read -r entry; do
    name=${entry%%@*}
    node=${entry##*@}
    wanted=COLOUR_TRANSFER_BITMAP_$major
    [[ " $added_in_1_1 " == *" $name "* ]] && wanted=COLOUR_TRANSFER_BITMAP_$major.1
    [ "$node" = "$wanted" ] || fail "$name is under $node, not $wanted"
    [[ $entry == *@@* ]] || fail "$name is not the default version of its name: $entry"
done <"$work/versioned.txt"
awk '{print $2}' "$work/defined.txt" | sort -u >"$work/exported.txt"
if ! diff -u "$work/declared.txt" "$work/exported.txt" >"$work/exports.diff"; then
    fail "the exports differ from the header's functions (- declared only, + exported only):
$(tail -n +3 "$work/exports.diff")"
fi
# A weak (W, w, V, v) or unique (u) symbol would be shared with whatever else defines it.
odd=$(awk '$1 != "T" {print}' "$work/defined.txt")
[ -z "$odd" ] || fail "exported symbols that are not plain functions:
$odd"

# __cxa_finalize is the C library's, called by the startup code of every shared object.
runtime=$(nm -D --undefined-only "$library" | awk '{print $NF}' | sed 's/@.*//' |
    grep -E '^(_Z|__cxa_|__gxx_personality|_Unwind_)' | grep -v -x '__cxa_finalize' || true)
[ -z "$runtime" ] || fail "the library calls the C++ runtime, which may throw:
$runtime"

[ "$status" -eq 0 ] && echo "library_exports: $(wc -l <"$work/exported.txt") functions exported, as declared"
exit "$status"
