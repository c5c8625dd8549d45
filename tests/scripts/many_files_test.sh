#!/usr/bin/env bash
# many_files_test.sh TOOL README
#
# Runs each recipe of the README's section "Many files" as written, with TOOL as the
# colour-transfer on the PATH, in a folder of bitmaps beside marks.bmp: one that is not a bitmap,
# and names with a space and a quote. Every other bitmap must come out painted in painted/,
# marks.bmp must be left alone, the recipe must exit non-zero for the bad one, a recipe under
# --verbose must name the file that failed in its error's line and say what each other run
# painted, and GNU parallel's recipes must name the file that failed in its error's line and in
# their job log. The recipe across machines
# runs through GNU parallel's --ssh, set to a stand-in that runs each command in a folder of its
# own for each host; rsync carries the files there and back as it would. A recipe whose programs
# are missing (GNU parallel, not moreutils' program of that name; rsync, perl) is skipped with a
# message. COLOUR_TRANSFER_TOOL_LAUNCHER, where set, starts TOOL (qemu-run, for a build for
# another processor).
set -euo pipefail
tool=$1
readme=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "many_files_test: $*" >&2
    exit 1
}

# bitmap COLOURS: a 2 x 1 bitmap of 24 bits a pixel.
. "$(dirname "$0")/tiny_bitmap.sh"

# The images and what each must become: the marks are red at the first pixel and blue at the
# second, so only the first pixel of each target turns red.
make_folder() {
    mkdir "$1"
    bitmap '\x00\x00\xff\xff\x00\x00' >"$1/marks.bmp"
    bitmap '\x11\x22\x33\x44\x55\x66' >"$1/a.bmp"
    bitmap '\x01\x02\x03\x04\x05\x06' >"$1/b c.bmp"
    bitmap '\x21\x22\x23\x24\x25\x26' >"$1/it's.bmp"
    printf 'not a bitmap' >"$1/bad.bmp"
}
check_painted() {
    local folder=$1
    bitmap '\x00\x00\xff\xff\x00\x00' | cmp -s - "$folder/marks.bmp" || fail "$2: marks.bmp changed"
    bitmap '\x00\x00\xff\x44\x55\x66' | cmp -s - "$folder/painted/a.bmp" || fail "$2: painted/a.bmp"
    bitmap '\x00\x00\xff\x04\x05\x06' | cmp -s - "$folder/painted/b c.bmp" || fail "$2: painted/b c.bmp"
    bitmap '\x00\x00\xff\x24\x25\x26' | cmp -s - "$folder/painted/it's.bmp" || fail "$2: painted/it's.bmp"
    [ "$(ls "$folder/painted")" = "$(printf "a.bmp\nb c.bmp\nit's.bmp")" ] ||
        fail "$2: painted/ holds: $(ls "$folder/painted" | tr '\n' ' ')"
}

# The recipes: each block of shell of the section, ended by a NUL.
recipes() {
    awk '$0 == "## Many files" { inside = 1; next } /^## / { inside = 0 }
         inside && /^```sh$/ { block = 1; next } block && /^```$/ { block = 0; printf "%c", 0; next }
         inside && block { print }' "$readme"
}

mkdir "$work/bin" "$work/home"
if [ -n "${COLOUR_TRANSFER_TOOL_LAUNCHER-}" ]; then
    printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$COLOUR_TRANSFER_TOOL_LAUNCHER" "$tool" >"$work/bin/colour-transfer"
    chmod +x "$work/bin/colour-transfer"
else
    ln -s "$tool" "$work/bin/colour-transfer"
fi
export PATH="$work/bin:$PATH" HOME="$work/home"
gnu_parallel=0
if parallel --version 2>/dev/null | head -n 1 | grep -q '^GNU parallel'; then
    gnu_parallel=1
    mkdir -p "$HOME/.parallel" && touch "$HOME/.parallel/will-cite"
fi

# ssh as GNU parallel and rsync call it: options, a host, then the words of a command for the
# host's shell, which runs here in the host's own folder. sshd gives the command the login
# shell in SHELL, and parallel's worker on the host runs each job with $SHELL: without it the job
# never runs and is reported as a success, as where these tests run with no SHELL set.
cat >"$work/bin/stand-in-ssh" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/ssh.log"
while [ \$# -gt 0 ]; do
    case \$1 in
    -l | -p | -o | -S | -i | -F) shift 2 ;;
    -*) shift ;;
    *) break ;;
    esac
done
host=\$1
shift
[ "\$1" != -- ] || shift
mkdir -p "$work/remote/\$host" && cd "$work/remote/\$host" && HOME=\$PWD SHELL=/bin/sh exec sh -c "\$*"
EOF
chmod +x "$work/bin/stand-in-ssh"

count=0
ran=0
while IFS= read -r -d '' recipe; do
    count=$((count + 1))
    what="recipe $count"
    if [[ $recipe == *parallel* ]] && [ "$gnu_parallel" = 0 ]; then
        echo "many_files_test: GNU parallel is missing (apt-get install parallel); skipping $what"
        continue
    fi
    remote=0
    if [[ $recipe == *" -S "* ]]; then
        remote=1
        if ! command -v rsync >/dev/null || ! command -v perl >/dev/null; then
            echo "many_files_test: rsync or perl is missing (apt-get install rsync perl); skipping $what"
            continue
        fi
    fi
    folder="$work/$count"
    make_folder "$folder"
    rm -rf "$work/remote" "$work/ssh.log"
    status=0
    (cd "$folder" && PARALLEL="--ssh $work/bin/stand-in-ssh" sh -c "$recipe") \
        >"$work/out" 2>"$work/err" || status=$?
    [ "$status" != 0 ] || fail "$what exited 0, though bad.bmp could not be painted"
    grep -q 'Invalid file type' "$work/err" || fail "$what did not pass on the error: $(cat "$work/err")"
    check_painted "$folder" "$what"

    # Under --verbose, the error's line names the file that failed, and each other run says that
    # it painted its one pixel.
    if [[ $recipe == *--verbose* ]]; then
        grep -q -x "colour-transfer: target 'bad.bmp': Invalid file type" "$work/err" ||
            fail "$what did not name the file that failed: $(cat "$work/err")"
        painted=$(grep -c -x 'colour-transfer: painted 1 pixel; wrote a new file; 1 thread; kernels [a-z0-9]*' "$work/err" || true)
        [ "$painted" = 3 ] || fail "$what: $painted lines of a success, not 3: $(cat "$work/err")"
    fi

    # GNU parallel's recipes say which file failed, in the error's line and in the job log.
    if [[ $recipe == *parallel* ]]; then
        grep -q $'^bad.bmp\tInvalid file type$' "$work/err" ||
            fail "$what did not tag the error with its file: $(cat "$work/err")"
        log=$(sed -n 's/.*--joblog \([^ ]*\).*/\1/p' <<<"$recipe")
        if [ -z "$log" ] || [ ! -f "$folder/$log" ]; then
            fail "$what wrote no job log"
        fi
        failed=$(awk -F'\t' 'NR > 1 && $7 != 0 { print $NF }' "$folder/$log")
        [[ $failed == *bad.bmp* && $failed != *a.bmp* && $(wc -l <<<"$failed") = 1 ]] ||
            fail "$what: the job log lists as failed: $failed"
    fi
    if [ "$remote" = 1 ]; then
        grep -q 'rsync --server' "$work/ssh.log" ||
            fail "$what carried no file through rsync over the stand-in for ssh"
        [ -d "$work/remote" ] || fail "$what ran nothing on the hosts"
        left=$(cd "$work/remote" && find . -type f)
        [ -z "$left" ] || fail "$what left on the hosts: $left"
    fi
    ran=$((ran + 1))
    echo "many_files_test: $what ran as written"
done < <(recipes)
[ "$count" -gt 0 ] || fail "no recipe found in the section Many files of $readme"
echo "many_files_test: $ran of $count recipes run"
