#!/usr/bin/env bash
# install_test.sh BUILD_DIRECTORY SOURCE_DIRECTORY
#
# Installs the build into a temporary prefix and checks the layout; builds and runs a program of
# another project against the installed library; makes the package and checks that it holds
# exactly the files of the install tree.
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
# The module's header is the module's: the record and its operations, nothing of the tool.
if grep -q -E 'colour_transfer|paint_|parse_colour|fatal_error|#include "' "$prefix/include/colour-transfer/bitmap.h"; then
    fail "the installed header exposes more than the image module"
fi
"$prefix/bin/colour-transfer" 2>"$work/usage" && fail "the installed command accepted no arguments"
grep -q '^Usage: colour-transfer' "$work/usage" || fail "the installed command gave no usage line"

cmake -S "$source/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" "$work" || fail "the consumer program failed"

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null)
(cd "$prefix" && find . -type f | sed 's|^\./||' | sort) >"$work/installed"
if deb=$(ls "$work"/package/*.deb 2>/dev/null); then
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | sort >"$work/packaged"
else
    tar -tzf "$work"/package/*.tar.gz | grep -v '/$' | sed 's|^[^/]*/||' | sort >"$work/packaged"
fi
diff -u "$work/installed" "$work/packaged" || fail "the package does not hold exactly the install tree"
echo "install_test: $(wc -l <"$work/installed") files installed and packaged alike"
