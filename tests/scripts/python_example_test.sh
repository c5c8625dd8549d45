#!/usr/bin/env bash
# python_example_test.sh BUILD_DIRECTORY SOURCE_DIRECTORY MAKE_SAMPLES
#
# The Python program of doc/library.md, which calls the shared library through ctypes, run against
# the install tree beside the installed command: for every case the same exit status, the same
# line on standard error, nothing on standard output, and the same output bytes, or no output
# where the command writes none. The library is loaded by its full path, and by its versioned
# name through the loader's path. The colour's numbers are read as the command reads them: text
# without digits, leading space, a sign, digits up to another character, numbers past 32 bits,
# each painted as hand-built bytes say.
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

# bitmap COLOURS: a 2 x 1 bitmap of 24 bits a pixel.
. "$(dirname "$0")/tiny_bitmap.sh"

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

# The colour's numbers, read as the command reads them. Each source's first pixel has the red that
# TEXT stands for, where that is within 0..255, and its second a red that a wrong reading would
# give (0 for one that stops at a space or a sign, 255 for one that wraps 4294967551 to 32 bits):
# the output is the target with the first pixel painted, or the target as it was.
bitmap '\x11\x22\x33\x44\x55\x66' >tiny-target.bmp
cases=0
while IFS='|' read -r text first second painted; do
    bitmap "\x00\x00\x$first\x00\x00\x$second" >number-source.bmp
    rm -f number-command.bmp number-python.bmp
    both 0 number-source.bmp tiny-target.bmp "number-@.bmp" "$text" 0 0
    if [ "$painted" = yes ]; then
        bitmap "\x00\x00\x$first\x44\x55\x66" >number-expected.bmp
    else
        cp tiny-target.bmp number-expected.bmp
    fi
    for runner in command python; do
        cmp -s number-expected.bmp "number-$runner.bmp" ||
            fail "'$text': the $runner painted other than the command's reading of it"
    done
    cases=$((cases + 1))
done <<'EOF_CASES'
abc|00|ff|yes
 7|07|00|yes
+3|03|00|yes
12x|0c|00|yes
99999999999|ff|00|no
4294967551|00|ff|no
EOF_CASES
echo "python_example: the program painted and failed as the command did, in $((10 + cases)) cases"
