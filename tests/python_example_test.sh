#!/usr/bin/env bash
# python_example_test.sh BUILD_DIRECTORY SOURCE_DIRECTORY MAKE_SAMPLES
#
# The Python program of doc/library.md, which calls the shared library through ctypes, run against
# the install tree beside the installed command: for every case the same exit status, the same
# line on standard error, nothing on standard output, and the same output bytes, or no output
# where the command writes none. The library is loaded by its full path, and by its versioned
# name through the loader's path.
set -euo pipefail
build=$1
source=$2
make_samples=$3
command -v python3 >/dev/null || {
    echo "python_example: python3 missing; skipped (apt-get install python3)"
    exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "python_example: $*" >&2
    exit 1
}

# The block of doc/library.md that loads the library.
awk '/^```python$/ {block = ""; inside = 1; next}
     /^```$/ && inside {inside = 0; if (block ~ /ctypes\.CDLL/) {printf "%s", block; exit}}
     inside {block = block $0 "\n"}' "$source/doc/library.md" >"$work/transfer.py"
[ -s "$work/transfer.py" ] || fail "doc/library.md has no Python block that loads the library"

cmake --install "$build" --prefix "$work/prefix" >/dev/null
command=$work/prefix/bin/colour-transfer
library=$(find "$work/prefix" -name 'libcolour_transfer_bitmap.so.*' -type l | head -n 1)
[ -n "$library" ] || fail "no library by its versioned name in the install tree"
mkdir "$work/data"
"$make_samples" "$work/data" >/dev/null
cd "$work/data"
printf 'not a bitmap' >text.bmp
mkdir folder.bmp

# both EXPECTED_STATUS SOURCE TARGET OUTPUT RED GREEN BLUE [LOADER...]: runs the command and the
# program alike; an @ in TARGET or OUTPUT stands for the runner's name, so that each has its own
# file. LOADER is how the program finds the library (its full path unless given).
both() {
    local expected=$1 source=$2 target=$3 output=$4 red=$5 green=$6 blue=$7
    shift 7
    local loader=("$@")
    [ ${#loader[@]} -gt 0 ] || loader=(env COLOUR_TRANSFER_LIBRARY="$library")
    local case="$source $target $output $red $green $blue"
    for runner in command python; do
        local run=("$command")
        [ "$runner" = python ] && run=("${loader[@]}" python3 "$work/transfer.py")
        local status=0
        "${run[@]}" "$source" "${target//@/$runner}" "${output//@/$runner}" "$red" "$green" "$blue" \
            >"$work/$runner.out" 2>"$work/$runner.err" || status=$?
        [ "$status" -eq "$expected" ] || fail "$case: $runner exited $status: $(cat "$work/$runner.err")"
        [ ! -s "$work/$runner.out" ] || fail "$case: $runner wrote on standard output"
    done
    cmp -s "$work/command.err" "$work/python.err" ||
        fail "$case: the program said '$(cat "$work/python.err")', the command '$(cat "$work/command.err")'"
    if [ -f "${output//@/command}" ]; then
        cmp -s "${output//@/command}" "${output//@/python}" || fail "$case: the outputs differ"
    elif [ -e "${output//@/python}" ] && [ ! -d "${output//@/python}" ]; then
        fail "$case: the program wrote an output where the command wrote none"
    fi
}

both 0 source.bmp target.bmp out-@.bmp 255 0 0
# Painted: the output is not the target copied.
! cmp -s out-command.bmp target.bmp || fail "the red heart was not painted"
both 0 source.bmp target.bmp ring-@.bmp 250 0 0
cp target.bmp in-place-command.bmp
cp target.bmp in-place-python.bmp
both 0 source.bmp in-place-@.bmp in-place-@.bmp 255 0 0
# A name that is not UTF-8 reaches the library as the same bytes, through os.fsencode.
both 0 source.bmp target.bmp $'bytes-\xff-@.bmp' 255 0 0
both 0 source.bmp target.bmp versioned-name-@.bmp 255 0 0 env LD_LIBRARY_PATH="$(dirname "$library")"
both 1 missing.bmp target.bmp missing-@.bmp 255 0 0
both 1 text.bmp target.bmp text-@.bmp 255 0 0
both 1 source.bmp text.bmp text-target-@.bmp 255 0 0
both 1 source.bmp target.bmp no-folder/out-@.bmp 255 0 0
both 1 source.bmp target.bmp folder.bmp 255 0 0
echo "python_example: the program painted and failed as the command did, in 10 cases"
