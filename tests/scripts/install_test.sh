#!/usr/bin/env bash
# install_test.sh BUILD_DIRECTORY SOURCE_DIRECTORY SHARED LIBDIR
#
# Installs the build into a temporary prefix and checks the layout; builds and runs programs of
# another project against the installed libraries (with CMake, and C programs with pkg-config),
# each linked as it asks: the static archive, or the shared library where SHARED is ON; makes the
# packages (python3-colour-transfer too, which python/tests/test_installed.py checks further) and
# checks what each holds and declares, and that together they hold exactly the files of the
# install tree.
set -euo pipefail
build=$1
source=$2
shared=$3
configured_libdir=$4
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
[ -f "$pc_dir/colour-transfer-static.pc" ] || fail "colour-transfer-static.pc missing"
libdir=$(dirname "$pc_dir")
[ "$libdir" = "$prefix/$configured_libdir" ] || fail "the libraries are in ${libdir#"$prefix"/}, not $configured_libdir"
# Debian's multiarch folder, where the system has one and the build chose no other: a build folder
# first configured before the folder was multiarch keeps the lib of its cache.
if command -v dpkg-architecture >/dev/null; then
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
    if [ "$configured_libdir" = lib ]; then
        echo "install_test: this build's cache sets CMAKE_INSTALL_LIBDIR=lib; the multiarch folder lib/$multiarch is not checked (configure a fresh folder)"
    else
        [ "$libdir" = "$prefix/lib/$multiarch" ] || fail "the libraries are in ${libdir#"$prefix"/}, not lib/$multiarch"
    fi
fi
[ -f "$libdir/libcolour_transfer_bitmap.a" ] || fail "the static archive is missing"
# needs PROGRAM: whether PROGRAM loads the shared library.
needs_library() {
    readelf -d "$1" | grep -q 'NEEDED.*\[libcolour_transfer_bitmap\.so'
}
if [ "$shared" = ON ]; then
    real=$(find "$libdir" -name 'libcolour_transfer_bitmap.so.*.*.*' -type f)
    [ -n "$real" ] || fail "no shared library named after its full version"
    soname=$(readelf -d "$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$(readlink "$libdir/$soname")" = "$(basename "$real")" ] || fail "$soname does not link to $(basename "$real")"
    [ "$(readlink "$libdir/libcolour_transfer_bitmap.so")" = "$soname" ] ||
        fail "the development link does not name $soname"
fi
# The module's header is the module's: the record and its operations, nothing of the tool.
if grep -q -E 'colour_transfer|paint_|parse_colour|fatal_error|#include "' "$prefix/include/colour-transfer/bitmap.h"; then
    fail "the installed header exposes more than the image module"
fi
"$prefix/bin/colour-transfer" 2>"$work/usage" && fail "the installed command accepted no arguments"
grep -q '^Usage: colour-transfer' "$work/usage" || fail "the installed command gave no usage line"

cmake -S "$source/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" "$work" || fail "the consumer program failed"
# colour-transfer::bitmap links the archive, as it did before there was a shared library.
! needs_library "$work/consumer/consumer" || fail "colour-transfer::bitmap linked the shared library"
! needs_library "$work/consumer/consumer_static" || fail "colour-transfer::bitmap-static linked the shared library"
mkdir "$work/static" "$work/shared"
"$work/consumer/consumer_static" "$work/static" || fail "the consumer of bitmap-static failed"
if [ "$shared" = ON ]; then
    needs_library "$work/consumer/consumer_shared" || fail "colour-transfer::bitmap-shared did not link the shared library"
    "$work/consumer/consumer_shared" "$work/shared" || fail "the consumer of bitmap-shared failed"
    cmp "$work/shared/consumer-out.bmp" "$work/consumer-out.bmp" || fail "the shared library saved other bytes"
elif [ -e "$work/consumer/consumer_shared" ]; then
    fail "a consumer of a shared library was built, with none installed"
fi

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

# C programs, compiled and linked with nothing but what pkg-config says: colour-transfer-static
# links the archive; colour-transfer the shared library where there is one, also with --static,
# whose private libraries cannot make the linker take the archive beside it.
# build_with_pkg_config NAME ARGUMENTS...: builds c_consumer and promises with those flags and
# runs them; LD_LIBRARY_PATH finds the shared library of the private prefix.
build_with_pkg_config() {
    local name=$1
    shift
    local flags
    flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config "$@")
    mkdir -p "$work/$name"
    for program in c_consumer promises; do
        # shellcheck disable=SC2086
        cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$source/tests/consumer/$program.c" \
            -o "$work/$name/$program" $flags || fail "$program did not build with pkg-config $*: $flags"
        LD_LIBRARY_PATH=$libdir "$work/$name/$program" "$work/$name" || fail "$program failed, built with pkg-config $*"
    done
}
if command -v pkg-config >/dev/null && command -v cc >/dev/null; then
    build_with_pkg_config static --cflags --libs colour-transfer-static
    ! needs_library "$work/static/c_consumer" || fail "colour-transfer-static linked the shared library"
    "$work/static/c_consumer" "$work/static" || fail "the static C program needed the library's folder"
    build_with_pkg_config default --cflags --libs colour-transfer
    build_with_pkg_config default-static --static --cflags --libs colour-transfer
    for name in default default-static; do
        if [ "$shared" = ON ]; then
            needs_library "$work/$name/c_consumer" || fail "colour-transfer ($name) did not link the shared library"
        else
            ! needs_library "$work/$name/c_consumer" || fail "colour-transfer ($name) linked a shared library"
        fi
    done
    # The README's example, built as the README builds a C program.
    cp "$source/tests/consumer/mark_corner.c" "$work/prog.c"
    # shellcheck disable=SC2046
    (cd "$work" && cc prog.c $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs colour-transfer) -o mark_corner) ||
        fail "the README's example did not build as the README builds it"
    cp "$work/consumer-out.bmp" "$work/marked.bmp"
    LD_LIBRARY_PATH=$libdir "$work/mark_corner" "$work/marked.bmp" || fail "the README's example failed on a good file"
    # The bottom-left pixel is the first of the pixel array, which starts at 54.
    { head -c 54 "$work/consumer-out.bmp" && printf '\x00\x00\xff' && tail -c +58 "$work/consumer-out.bmp"; } |
        cmp -s - "$work/marked.bmp" || fail "the README's example did not paint the bottom-left pixel alone"
else
    echo "install_test: pkg-config or cc missing; skipping the C programs (apt-get install pkg-config gcc)"
fi

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null)
(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort) >"$work/installed"
if ! command -v dpkg-deb >/dev/null || ! ls "$work"/package/*.deb >/dev/null 2>&1; then
    tar -tzf "$work"/package/*.tar.gz | grep -v '/$' | sed 's|^[^/]*/||' | sort >"$work/packaged"
    diff -u "$work/installed" "$work/packaged" || fail "the package does not hold exactly the install tree"
    echo "install_test: $(wc -l <"$work/installed") files installed and packaged alike (a tarball: no dpkg-deb)"
    exit 0
fi

# The Debian packages: each one's files, and what its control data declares.
version=$(sed -n 's/^Version: //p' "$pc_dir/colour-transfer.pc")
major=${version%%.*}
runtime=libcolour-transfer-bitmap$major
packages="colour-transfer libcolour-transfer-bitmap-dev"
[ "$shared" = ON ] && packages="$packages $runtime python3-colour-transfer"
for deb in "$work"/package/*.deb; do dpkg-deb -f "$deb" Package; done | sort >"$work/made"
echo "$packages" | tr ' ' '\n' | sort | diff -u - "$work/made" || fail "the packages made are not the expected ones"
deb_of() { ls "$work"/package/"$1"_*.deb; }
# The files of a package, as the install tree names them (under the prefix).
files_of() { dpkg-deb -c "$(deb_of "$1")" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | sort; }
for package in $packages; do files_of "$package"; done | sort >"$work/packaged"
diff -u "$work/installed" "$work/packaged" || fail "the packages do not hold exactly the install tree"
lib=${libdir#"$prefix"/}
[ "$(files_of colour-transfer)" = "bin/colour-transfer
share/man/man1/colour-transfer.1" ] || fail "the command's package holds: $(files_of colour-transfer)"
files_of libcolour-transfer-bitmap-dev >"$work/dev-files"
for file in include/colour-transfer/bitmap.h "$lib/libcolour_transfer_bitmap.a" "$lib/pkgconfig/colour-transfer.pc" \
    "$lib/pkgconfig/colour-transfer-static.pc" "$lib/cmake/colour-transfer/colour-transfer-config.cmake"; do
    grep -q -x -F "$file" "$work/dev-files" || fail "the -dev package lacks $file"
done
# Dependencies are found from the programs' own links (dpkg-shlibdeps): the C library at least.
found_dependencies=$(command -v dpkg-shlibdeps || true)
if [ -n "$found_dependencies" ] && ! dpkg-deb -f "$(deb_of colour-transfer)" Depends | grep -q 'libc6 (>='; then
    fail "the command's package does not depend on the C library"
fi
if [ "$shared" = ON ]; then
    [ "$(files_of "$runtime")" = "$lib/$soname
$lib/$(basename "$real")" ] || fail "the runtime package holds: $(files_of "$runtime")"
    grep -q -x -F "$lib/libcolour_transfer_bitmap.so" "$work/dev-files" || fail "the -dev package lacks the development link"
    [ "$(dpkg-deb -f "$(deb_of libcolour-transfer-bitmap-dev)" Depends)" = "$runtime (= $version)" ] ||
        fail "the -dev package depends on: $(dpkg-deb -f "$(deb_of libcolour-transfer-bitmap-dev)" Depends)"
    if [ -n "$found_dependencies" ] && ! dpkg-deb -f "$(deb_of "$runtime")" Depends | grep -q 'libc6 (>='; then
        fail "the runtime package does not depend on the C library"
    fi
    [ "$(dpkg-deb -f "$(deb_of "$runtime")" Section)" = libs ] || fail "the runtime package is not in section libs"
    # Other packages' dependencies on it come from its shlibs, at this version or later.
    [ "$(dpkg-deb -I "$(deb_of "$runtime")" shlibs)" = "libcolour_transfer_bitmap $major $runtime (>= $version)" ] ||
        fail "the shlibs file says: $(dpkg-deb -I "$(deb_of "$runtime")" shlibs)"
    dpkg-deb -I "$(deb_of "$runtime")" triggers | grep -q -x 'activate-noawait ldconfig' ||
        fail "the runtime package does not trigger ldconfig"
    if dpkg-deb -f "$(deb_of colour-transfer)" Depends | grep -q "$runtime"; then
        fail "the command's package depends on the library's"
    fi
fi
echo "install_test: $(wc -l <"$work/installed") files installed, and packaged alike in: $packages"
