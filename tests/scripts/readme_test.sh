#!/usr/bin/env bash
# readme_test.sh example DOCUMENT EXAMPLE_SOURCE EXAMPLE_PROGRAM
# readme_test.sh layout DOCUMENT SOURCE_DIRECTORY
# readme_test.sh front README DOC_DIRECTORY
#
# What the documents tell a new user, held to the tree:
#   example  the C example of DOCUMENT (doc/library.md) is EXAMPLE_SOURCE as it is, and that
#            program, built, does what its comment says: the bottom-left pixel of each file
#            painted red in place, a file that cannot be loaded reported with its reason, and the
#            others still painted;
#   layout   the section "Layout" of DOCUMENT (doc/design.md) names every file of the checkout
#            (git ls-files): by its name, or a header by its .cpp beside it, or a seed or finding
#            of the fuzz targets by its folder. Exits 77 (skipped) outside a git checkout.
#   front    README.md is a newcomer's first read: at most 350 lines, its two commands within
#            the first 40, and a link to every document of DOC_DIRECTORY (each file at its top).
#
# COLOUR_TRANSFER_TOOL_LAUNCHER, where set, starts the built program (qemu-run, for a build for
# another processor).
set -euo pipefail
launcher=(${COLOUR_TRANSFER_TOOL_LAUNCHER:+"$COLOUR_TRANSFER_TOOL_LAUNCHER"})

fail() {
    echo "readme_test: $*" >&2
    exit 1
}

# The lines of a document between the heading "## NAME" and the next heading of that level.
section() {
    awk -v heading="## $2" '$0 == heading { inside = 1; next } /^## / { inside = 0 } inside' "$1"
}

# bitmap COLOURS: a 2 x 1 bitmap of 24 bits a pixel.
. "$(dirname "$0")/tiny_bitmap.sh"

case ${1-} in
example)
    document=$2
    source=$3
    program=$4
    # Every C block of the document, each ended by a NUL: one of them must be the file, byte for
    # byte.
    quoted=0
    while IFS= read -r -d '' block; do
        if [ "${block%$'\n'}" = "$(cat "$source")" ]; then
            quoted=1
        fi
    done < <(awk '/^```c$/ { inside = 1; next } /^```$/ && inside { inside = 0; printf "%c", 0; next }
                  inside { print }' "$document")
    [ "$quoted" = 1 ] || fail "$document does not quote $source as it is"

    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    bitmap '\x11\x22\x33\x44\x55\x66' >"$work/one.bmp"
    bitmap '\x01\x02\x03\x04\x05\x06' >"$work/two.bmp"
    printf 'not a bitmap' >"$work/bad.bmp"
    status=0
    "${launcher[@]}" "$program" "$work/one.bmp" "$work/missing.bmp" "$work/bad.bmp" "$work/two.bmp" \
        2>"$work/errors" || status=$?
    [ "$status" = 1 ] || fail "the example exited $status where a file failed"
    expected="$work/missing.bmp: Error opening file: No such file or directory
$work/bad.bmp: Invalid file type"
    [ "$(cat "$work/errors")" = "$expected" ] || fail "the example reported: $(cat "$work/errors")"
    bitmap '\x00\x00\xff\x44\x55\x66' | cmp - "$work/one.bmp" || fail "one.bmp was not painted"
    bitmap '\x00\x00\xff\x04\x05\x06' | cmp - "$work/two.bmp" ||
        fail "two.bmp, after the failures, was not painted"
    ;;
layout)
    document=$2
    tree=$3
    # The checkout may belong to another user than the one testing it: only its names are read.
    git() { command git -c safe.directory='*' "$@"; }
    if ! command -v git >/dev/null || ! git -C "$tree" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        echo "readme_test: $tree is not a git checkout (or git is missing); skipping the layout"
        exit 77
    fi
    layout=$(section "$document" Layout)
    [ -n "$layout" ] || fail "$document has no section Layout"
    named() {
        # As `NAME` or `.../NAME`.
        grep -qF -e "\`$1\`" -e "/$1\`" <<<"$layout"
    }
    missing=()
    while IFS= read -r -d '' path; do
        name=${path##*/}
        case $path in
        fuzz/corpus/*) named fuzz/corpus/ && continue ;;
        fuzz/crashers/*) named fuzz/crashers/ && continue ;;
        esac
        named "$name" && continue
        [[ $name == *.h ]] && [ -e "$tree/${path%.h}.cpp" ] && named "${name%.h}.cpp" && continue
        missing+=("$path")
    done < <(git -C "$tree" ls-files -z)
    if [ "${#missing[@]}" != 0 ]; then
        printf '  %s\n' "${missing[@]}" >&2
        fail "the Layout of $document does not name the ${#missing[@]} files above"
    fi
    echo "readme_test: the Layout names all $(git -C "$tree" ls-files | wc -l) files"
    ;;
front)
    readme=$2
    documents=$3
    lines=$(wc -l <"$readme")
    [ "$lines" -le 350 ] || fail "$readme has $lines lines, more than 350"
    for command in 'cmake --workflow --preset demo' 'cmake --workflow --preset test'; do
        head -n 40 "$readme" | grep -qxF "$command" || fail "$readme lacks '$command' in its first 40 lines"
    done
    for path in "$documents"/*; do
        [ -f "$path" ] || continue
        name=doc/${path##*/}
        grep -qF "]($name)" "$readme" || fail "$readme does not link $name"
    done
    echo "readme_test: $readme has $lines lines and links every document of doc/"
    ;;
*)
    fail "usage: readme_test.sh example DOCUMENT SOURCE PROGRAM | layout DOCUMENT SOURCE_DIRECTORY | front README DOC_DIRECTORY"
    ;;
esac
