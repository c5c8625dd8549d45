# tiny_bitmap.sh - sourced by the shell tests: the smallest bitmaps they paint.

# A 2 x 1 bitmap of 24 bits a pixel: the 54 header bytes, then the six colour bytes given (blue,
# green, red of each pixel) and 2 bytes of row fill.
bitmap() {
    printf 'BM\x3e\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00'
    printf '\x28\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x01\x00\x18\x00'
    printf '\x00\x00\x00\x00\x08\x00\x00\x00\x13\x0b\x00\x00\x13\x0b\x00\x00'
    printf '\x00\x00\x00\x00\x00\x00\x00\x00'
    printf '%b' "$1"
    printf '\x5a\xa5'
}
