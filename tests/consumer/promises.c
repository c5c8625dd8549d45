/* promises DIRECTORY: what bitmap.h promises a C program, checked against the library.
 * - bitmap_status_text gives a text for every value, "Unknown status" outside the enumeration.
 * - Saving writes back only colour bits: the fourth buffer byte of a pixel (alpha, or unused)
 *   may be changed by the program, and the file keeps its own byte, in every layout.
 * - bitmap_transfer_colour_report: a null report is bitmap_transfer_colour; a report is filled
 *   whole, on success and on failure, in the layout that programs of other languages declare. */
#include <colour-transfer/bitmap.h>

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "promises: %s\n", what);
        ++failures;
    }
}

static void put_le(unsigned char* bytes, size_t at, unsigned long value, int count) {
    for (int i = 0; i < count; ++i)
        bytes[at + (size_t)i] = (unsigned char)(value >> (8 * i));
}

enum { width = 3, height = 2, header_end = 54 + 16 };

/* A 32-bit file of 3 x 2 pixels with the given compression and masks (at 54, inside a 56-byte
 * header where masks are given). Pixel byte k of pixel i is 16 * i + k + 1, so that no two bytes
 * are alike. Returns its size. */
static size_t make_file(unsigned char* bytes, unsigned long compression,
                        const unsigned long* masks) {
    const size_t size = header_end + (size_t)width * height * 4;
    memset(bytes, 0, size);
    bytes[0] = 'B';
    bytes[1] = 'M';
    put_le(bytes, 2, size, 4);
    put_le(bytes, 10, header_end, 4);
    put_le(bytes, 14, 56, 4);
    put_le(bytes, 18, width, 4);
    put_le(bytes, 22, height, 4);
    put_le(bytes, 26, 1, 2);
    put_le(bytes, 28, 32, 2);
    put_le(bytes, 30, compression, 4);
    if (masks != NULL)
        for (int c = 0; c < 4; ++c)
            put_le(bytes, 54 + 4 * (size_t)c, masks[c], 4);
    for (size_t i = 0; i < (size_t)width * height; ++i)
        for (size_t k = 0; k < 4; ++k)
            bytes[header_end + 4 * i + k] = (unsigned char)(16 * i + k + 1);
    return size;
}

static int write_bytes(const char* path, const unsigned char* bytes, size_t size) {
    FILE* file = fopen(path, "wb");
    if (file == NULL)
        return 0;
    const int written = fwrite(bytes, 1, size, file) == size;
    return fclose(file) == 0 && written;
}

static size_t read_bytes(const char* path, unsigned char* bytes, size_t capacity) {
    FILE* file = fopen(path, "rb");
    if (file == NULL)
        return 0;
    const size_t size = fread(bytes, 1, capacity, file);
    fclose(file);
    return size;
}

/* Loads the layout, sets every fourth buffer byte to a value of its own, saves, and expects
 * the file back unchanged; then paints one pixel and expects only its colour bytes to change. */
static void check_fourth_byte_kept(const char* directory, const char* name,
                                   unsigned long compression, const unsigned long* masks,
                                   size_t colour_byte_of_red) {
    unsigned char original[256];
    unsigned char saved[256];
    char in_path[4096];
    char out_path[4096];
    snprintf(in_path, sizeof in_path, "%s/promises-%s-in.bmp", directory, name);
    snprintf(out_path, sizeof out_path, "%s/promises-%s-out.bmp", directory, name);
    const size_t size = make_file(original, compression, masks);
    if (!write_bytes(in_path, original, size)) {
        check(0, "could not write a test file");
        return;
    }
    Bitmap* bitmap = NULL;
    if (bitmap_try_load(in_path, &bitmap) != BITMAP_OK) {
        check(0, name);
        return;
    }
    for (size_t i = 0; i < (size_t)width * height; ++i)
        bitmap->pixels[i * 4 + 3] = (unsigned char)(0xF0 ^ i);
    check(bitmap_try_save(bitmap, out_path) == BITMAP_OK, "a save failed");
    check(read_bytes(out_path, saved, sizeof saved) == size && memcmp(saved, original, size) == 0,
          "a save wrote back a fourth buffer byte");

    /* Pixel (0, 0) is the first stored pixel: only its three colour bytes may change. */
    bitmap_set_pixel(bitmap, 0, 0, 0xAA, 0xBB, 0xCC);
    check(bitmap_try_save(bitmap, out_path) == BITMAP_OK, "a save failed");
    check(read_bytes(out_path, saved, sizeof saved) == size, "the saved file has the wrong size");
    int changed = 0;
    for (size_t at = 0; at < size; ++at)
        changed += saved[at] != original[at];
    check(changed == 3, "a paint changed other bytes than the pixel's three colour bytes");
    check(saved[header_end + colour_byte_of_red] == 0xAA, "red went to the wrong byte");
    bitmap_free(bitmap);
    remove(in_path);
    remove(out_path);
}

static int is_kernel_name(const char* name) {
    return strcmp(name, "portable") == 0 || strcmp(name, "baseline") == 0 ||
           strcmp(name, "avx2") == 0;
}

/* The file of make_file as source and target: its pixel 0 alone has red 3, green 2, blue 1. */
static void check_report(const char* directory) {
    unsigned char bytes[256];
    unsigned char plain[256];
    unsigned char reported[256];
    char in_path[4096];
    char out_path[4096];
    char missing[4096];
    snprintf(in_path, sizeof in_path, "%s/promises-report-in.bmp", directory);
    snprintf(out_path, sizeof out_path, "%s/promises-report-out.bmp", directory);
    snprintf(missing, sizeof missing, "%s/promises-report-missing.bmp", directory);
    const size_t size = make_file(bytes, 0, NULL);
    if (!write_bytes(in_path, bytes, size)) {
        check(0, "could not write a test file");
        return;
    }

    /* The layout that other languages declare: enums of an int, then the fields in order. */
    check(sizeof(BitmapRole) == 4 && sizeof(BitmapCause) == 4 && sizeof(BitmapWritten) == 4,
          "the report's enumerations are not of four bytes");
    check(offsetof(BitmapTransferReport, failed_role) == 0 &&
              offsetof(BitmapTransferReport, cause) == 4 &&
              offsetof(BitmapTransferReport, system_error) == 8 &&
              offsetof(BitmapTransferReport, pixels_matched) == 16 &&
              offsetof(BitmapTransferReport, written) == 24 &&
              offsetof(BitmapTransferReport, blocks_written) == 32 &&
              offsetof(BitmapTransferReport, blocks_total) == 40 &&
              offsetof(BitmapTransferReport, threads) == 48 &&
              offsetof(BitmapTransferReport, kernels) == 52 && sizeof(BitmapTransferReport) == 72,
          "the report's fields are not where they are declared");

    check(bitmap_transfer_colour_report(in_path, in_path, out_path, 3, 2, 1, NULL) == BITMAP_OK,
          "a transfer with a null report failed");
    const size_t plain_size = read_bytes(out_path, plain, sizeof plain);
    remove(out_path);
    BitmapWritten expected_written[2] = {BITMAP_WROTE_NEW_FILE, BITMAP_WROTE_REPLACEMENT};
    for (int run = 0; run < 2; ++run) {
        BitmapTransferReport report;
        memset(&report, 0x5A, sizeof report);
        check(bitmap_transfer_colour_report(in_path, in_path, out_path, 3, 2, 1, &report) ==
                  BITMAP_OK,
              "a transfer with a report failed");
        check(read_bytes(out_path, reported, sizeof reported) == plain_size &&
                  memcmp(reported, plain, plain_size) == 0,
              "a report changed the bytes written");
        check(report.failed_role == BITMAP_ROLE_NONE && report.cause == BITMAP_CAUSE_NONE &&
                  report.system_error == 0,
              "a success reported a failure");
        check(report.pixels_matched == 1, "the one pixel of the colour was not counted once");
        check(report.written == expected_written[run], "a new file or a replacement misnamed");
        check(report.blocks_written == 0 && report.blocks_total == 0,
              "blocks reported of a file written whole");
        check(report.threads >= 1, "no thread reported");
        check(memchr(report.kernels, '\0', sizeof report.kernels) != NULL &&
                  is_kernel_name(report.kernels),
              "the kernels are not named");
    }

    BitmapTransferReport report;
    memset(&report, 0x5A, sizeof report);
    check(bitmap_transfer_colour_report(missing, in_path, out_path, 3, 2, 1, &report) ==
              BITMAP_ERROR_OPENING_FILE,
          "a missing source was not an open failure");
    check(errno == ENOENT, "errno of a missing source");
    check(report.failed_role == BITMAP_ROLE_SOURCE && report.cause == BITMAP_CAUSE_NONE &&
              report.system_error == ENOENT,
          "a missing source was not reported as the source's");
    check(report.pixels_matched == 0 && report.written == BITMAP_WROTE_NOTHING &&
              report.blocks_written == 0 && report.blocks_total == 0 && report.threads == 0,
          "a failure reported what a success does");
    check(memchr(report.kernels, '\0', sizeof report.kernels) != NULL &&
              is_kernel_name(report.kernels),
          "the kernels of a failure are not named");
    remove(in_path);
    remove(out_path);
}

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;

    check(strcmp(bitmap_status_text(BITMAP_OK), "Success") == 0, "the text of BITMAP_OK");
    check(strcmp(bitmap_status_text(BITMAP_COLOUR_NOT_REPRESENTABLE),
                 "Colour not representable in the target") == 0,
          "the text of the last status");
    const int unknown[] = {15, 99, -1, 1 << 30};
    for (size_t i = 0; i < sizeof unknown / sizeof unknown[0]; ++i)
        check(strcmp(bitmap_status_text((BitmapStatus)unknown[i]), "Unknown status") == 0,
              "a value outside the enumeration");

    /* Blue, green, red, then the fourth byte; alpha declared in the masks; the unused byte first;
     * red, green, blue in file order with alpha last. */
    const unsigned long alpha_last[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    const unsigned long unused_first[4] = {0xFF000000, 0x00FF0000, 0x0000FF00, 0};
    const unsigned long rgba[4] = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
    check_fourth_byte_kept(argv[1], "standard", 0, NULL, 2);
    check_fourth_byte_kept(argv[1], "alpha", 6, alpha_last, 2);
    check_fourth_byte_kept(argv[1], "unused-first", 3, unused_first, 3);
    check_fourth_byte_kept(argv[1], "rgba", 6, rgba, 0);
    check_report(argv[1]);
    return failures == 0 ? 0 : 1;
}
