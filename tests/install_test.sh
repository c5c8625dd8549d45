#!/usr/bin/env bash
# install_test.sh BUILD_DIRECTORY SOURCE_DIRECTORY
#
# Installs the build into a temporary prefix and checks the layout; builds and runs programs of
# another project against the installed library (with CMake, and a C program with pkg-config);
# makes the package and checks that it holds exactly the files of the install tree.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "install_test: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix
[ -x "$prefix/bin/colour-transfer" ] || fail "bin/colour-transfer missing"
[ -f "$prefix/share/man/man1/colour-transfer.1" ] || fail "man page missing"
[ -f "$prefix/include/colour-transfer/bitmap.h" ] || fail "header missing"
pc_dir=$(dirname "$(find "$prefix" -name colour-transfer.pc)")
[ -f "$pc_dir/colour-transfer.pc" ] || fail "colour-transfer.pc missing"
# The module's header is the module's: the record and its operations, nothing of the tool.
if grep -q -E 'colour_transfer|paint_|parse_colour|fatal_error|#include "' "$prefix/include/colour-transfer/bitmap.h"; then
    fail "the installed header exposes more than the image module"
fi
"$prefix/bin/colour-transfer" 2>"$work/usage" && fail "the installed command accepted no arguments"
grep -q '^Usage: colour-transfer' "$work/usage" || fail "the installed command gave no usage line"

cmake -S "$source/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" "$work" || fail "the consumer program failed"

# A program that goes through a folder of good and bad files: each bad one is reported with its
# status's text, and the good ones are all saved.
mkdir "$work/folder" "$work/saved"
cp "$work/consumer-out.bmp" "$work/folder/good.bmp"
printf 'not a bitmap' >"$work/folder/bad-type.txt"
head -c 70 "$work/consumer-out.bmp" >"$work/folder/short.bmp"
mkdir "$work/folder/sub.bmp"
cp "$work/consumer-out.bmp" "$work/folder/zz-good.bmp"
"$work/consumer/load_folder" "$work/folder" "$work/saved" >"$work/folder.out" ||
    fail "the folder program failed"
expected='bad-type.txt: Invalid file type
short.bmp: Truncated pixel array
sub.bmp: Error opening file: Is a directory'
[ "$(cat "$work/folder.out")" = "$expected" ] || fail "the folder program reported: $(cat "$work/folder.out")"
cmp "$work/saved/good.bmp" "$work/consumer-out.bmp" && cmp "$work/saved/zz-good.bmp" "$work/consumer-out.bmp" ||
    fail "the folder program did not save the good files"

# A C program, compiled and linked with nothing but what pkg-config says.
if command -v pkg-config >/dev/null && command -v cc >/dev/null; then
    flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs colour-transfer)
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$source/tests/consumer/c_consumer.c" -o "$work/c_consumer" $flags ||
        fail "the C program did not build with: $flags"
    "$work/c_consumer" "$work" || fail "the C program failed"
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$source/tests/consumer/promises.c" -o "$work/promises" $flags ||
        fail "the promises program did not build with: $flags"
    "$work/promises" "$work" || fail "the installed library broke a promise of its header"
    # The README's example, built as the README builds a C program.
    cp "$source/tests/consumer/mark_corner.c" "$work/prog.c"
    # shellcheck disable=SC2046
    (cd "$work" && cc prog.c $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs colour-transfer) -o mark_corner) ||
        fail "the README's example did not build as the README builds it"
    cp "$work/consumer-out.bmp" "$work/marked.bmp"
    "$work/mark_corner" "$work/marked.bmp" || fail "the README's example failed on a good file"
    # The bottom-left pixel is the first of the pixel array, which starts at 54.
    { head -c 54 "$work/consumer-out.bmp" && printf '\x00\x00\xff' && tail -c +58 "$work/consumer-out.bmp"; } |
        cmp -s - "$work/marked.bmp" || fail "the README's example did not paint the bottom-left pixel alone"
else
    echo "install_test: pkg-config or cc missing; skipping the C program (apt-get install pkg-config gcc)"
fi

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null)
(cd "$prefix" && find . -type f | sed 's|^\./||' | sort) >"$work/installed"
if deb=$(ls "$work"/package/*.deb 2>/dev/null); then
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | sort >"$work/packaged"
else
    tar -tzf "$work"/package/*.tar.gz | grep -v '/$' | sed 's|^[^/]*/||' | sort >"$work/packaged"
fi
diff -u "$work/installed" "$work/packaged" || fail "the package does not hold exactly the install tree"
echo "install_test: $(wc -l <"$work/installed") files installed and packaged alike"
