/* promises DIRECTORY: what bitmap.h promises a C program, checked against the library.
 * - bitmap_status_text gives a text for every value, "Unknown status" outside the enumeration.
 * - Saving writes back only colour bits: the fourth buffer byte of a pixel (alpha, or unused)
 *   may be changed by the program, and the file keeps its own byte, in every layout.
 * - bitmap_transfer_colour_report: a null report is bitmap_transfer_colour; a report is filled
 *   whole, on success and on failure, in the layout that programs of other languages declare.
 * - Every pointer argument of every call, null, gets the answer of the header's table of null
 *   pointers. Each row runs in a child process of its own (this program again, as
 *   `promises DIRECTORY ROW ERROR_FILE`), so that a call that crashes fails its own row and the
 *   calls that end the process can show their line and exit status. */
#define _POSIX_C_SOURCE 200809L

#include <colour-transfer/bitmap.h>

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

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

/* ---- Null pointers ---- */

enum { path_size = 4096 };

static const char* work_directory;
static char source_path[path_size]; /* a 24-bit file of 2 x 2 pixels */
static char target_path[path_size]; /* the same file again */
static char output_path[path_size]; /* never made */

static int exists(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == NULL)
        return 0;
    fclose(file);
    return 1;
}

/* The three of a call that returns a status: the status, errno and no output made. */
static int refused(BitmapStatus status) {
    return status == BITMAP_ERROR_OPENING_FILE && errno == EFAULT && !exists(output_path);
}

/* Where an out pointer starts, to see that a refusal sets it to null. */
static Bitmap sentinel;

static Bitmap* loaded(void) {
    Bitmap* bitmap = NULL;
    if (bitmap_try_load(source_path, &bitmap) != BITMAP_OK)
        return NULL;
    return bitmap;
}

/* Each row's call, with null where the row says; true where the answer is the header's. */
static int load_null_path(void) {
    Bitmap* out = &sentinel;
    return refused(bitmap_try_load(NULL, &out)) && out == NULL;
}
static int load_null_out(void) {
    return refused(bitmap_try_load(source_path, NULL));
}
static int save_null_bitmap(void) {
    return refused(bitmap_try_save(NULL, output_path));
}
static int save_null_path(void) {
    Bitmap* bitmap = loaded();
    const int ok = bitmap != NULL && refused(bitmap_try_save(bitmap, NULL));
    bitmap_free(bitmap);
    return ok;
}
static int copy_null_bitmap(void) {
    Bitmap* out = &sentinel;
    return refused(bitmap_try_copy(NULL, &out)) && out == NULL;
}
static int copy_null_out(void) {
    Bitmap* bitmap = loaded();
    const int ok = bitmap != NULL && refused(bitmap_try_copy(bitmap, NULL));
    bitmap_free(bitmap);
    return ok;
}
static int transfer_null_source(void) {
    return refused(bitmap_transfer_colour(NULL, target_path, output_path, 1, 2, 3));
}
static int transfer_null_target(void) {
    return refused(bitmap_transfer_colour(source_path, NULL, output_path, 1, 2, 3));
}
static int transfer_null_output(void) {
    return refused(bitmap_transfer_colour(source_path, target_path, NULL, 1, 2, 3));
}
static int transfer_null_all(void) {
    return refused(bitmap_transfer_colour(NULL, NULL, NULL, 1, 2, 3));
}
/* A null path with a report: the report says so; a null report is the plain call. */
static int report_null_path(int which) {
    BitmapTransferReport report;
    memset(&report, 0x5A, sizeof report);
    const char* paths[3] = {source_path, target_path, output_path};
    paths[which] = NULL;
    return refused(bitmap_transfer_colour_report(paths[0], paths[1], paths[2], 1, 2, 3, &report)) &&
           report.failed_role == BITMAP_ROLE_NONE && report.cause == BITMAP_CAUSE_NONE &&
           report.system_error == EFAULT && report.written == BITMAP_WROTE_NOTHING;
}
static int report_null_source(void) {
    return report_null_path(0);
}
static int report_null_target(void) {
    return report_null_path(1);
}
static int report_null_output(void) {
    return report_null_path(2);
}
static int report_null_all(void) {
    return refused(bitmap_transfer_colour_report(NULL, NULL, NULL, 1, 2, 3, NULL));
}
static int width_height_depth_null(void) {
    return bitmap_width(NULL) == 0 && bitmap_height(NULL) == 0 && bitmap_depth(NULL) == 0;
}
static int get_pixel_null_bitmap(void) {
    uint8_t red = 7;
    uint8_t green = 7;
    uint8_t blue = 7;
    bitmap_get_pixel(NULL, 0, 0, &red, &green, &blue);
    return red == 0 && green == 0 && blue == 0;
}
/* With each choice of the channels' pointers null (bit c of `nulls` for channel c), the others
 * still get their values, inside the image and outside it. */
static int get_pixel_null_channels(void) {
    Bitmap* bitmap = loaded();
    if (bitmap == NULL)
        return 0;
    bitmap_set_pixel(bitmap, 1, 0, 10, 20, 30);
    int ok = 1;
    for (int nulls = 1; nulls < 8; ++nulls) {
        uint8_t got[3] = {7, 7, 7};
        bitmap_get_pixel(bitmap, 1, 0, nulls & 1 ? NULL : &got[0], nulls & 2 ? NULL : &got[1],
                         nulls & 4 ? NULL : &got[2]);
        for (int c = 0; c < 3; ++c)
            ok = ok && got[c] == (nulls >> c & 1 ? 7 : 10 * (c + 1));
        /* Outside the image too. */
        uint8_t outside[3] = {7, 7, 7};
        bitmap_get_pixel(bitmap, 5, 5, nulls & 1 ? NULL : &outside[0],
                         nulls & 2 ? NULL : &outside[1], nulls & 4 ? NULL : &outside[2]);
        for (int c = 0; c < 3; ++c)
            ok = ok && outside[c] == (nulls >> c & 1 ? 7 : 0);
    }
    bitmap_free(bitmap);
    return ok;
}
static int set_pixel_null(void) {
    bitmap_set_pixel(NULL, 0, 0, 1, 2, 3);
    return 1; /* it returned */
}
static int free_null(void) {
    bitmap_free(NULL);
    return 1;
}
static int path_descriptor_null(void) {
    return bitmap_path_descriptor(NULL) == -1;
}

/* The calls that end the process: each prints one line and exits with status 1. */
static int die_load(void) {
    bitmap_load(NULL);
    return 0;
}
static int die_save_null_bitmap(void) {
    bitmap_save(NULL, output_path);
    return 0;
}
static int die_save_null_path(void) {
    Bitmap* bitmap = loaded();
    if (bitmap == NULL)
        return 0;
    bitmap_save(bitmap, NULL);
    return 0;
}
static int die_copy(void) {
    bitmap_copy(NULL);
    return 0;
}

struct Row {
    const char* call;
    int (*run)(void);
    int ends_process; /* with "Error opening file: " and EFAULT's text, status 1 */
};

static const struct Row rows[] = {
    {"bitmap_try_load(NULL, out)", load_null_path, 0},
    {"bitmap_try_load(path, NULL)", load_null_out, 0},
    {"bitmap_try_save(NULL, path)", save_null_bitmap, 0},
    {"bitmap_try_save(bitmap, NULL)", save_null_path, 0},
    {"bitmap_try_copy(NULL, out)", copy_null_bitmap, 0},
    {"bitmap_try_copy(bitmap, NULL)", copy_null_out, 0},
    {"bitmap_transfer_colour(NULL, target, output)", transfer_null_source, 0},
    {"bitmap_transfer_colour(source, NULL, output)", transfer_null_target, 0},
    {"bitmap_transfer_colour(source, target, NULL)", transfer_null_output, 0},
    {"bitmap_transfer_colour(NULL, NULL, NULL)", transfer_null_all, 0},
    {"bitmap_transfer_colour_report(NULL, target, output, report)", report_null_source, 0},
    {"bitmap_transfer_colour_report(source, NULL, output, report)", report_null_target, 0},
    {"bitmap_transfer_colour_report(source, target, NULL, report)", report_null_output, 0},
    {"bitmap_transfer_colour_report(NULL, NULL, NULL, NULL)", report_null_all, 0},
    {"bitmap_width, bitmap_height, bitmap_depth(NULL)", width_height_depth_null, 0},
    {"bitmap_get_pixel(NULL, ...)", get_pixel_null_bitmap, 0},
    {"bitmap_get_pixel(bitmap, x, y, red, green or blue NULL)", get_pixel_null_channels, 0},
    {"bitmap_set_pixel(NULL, ...)", set_pixel_null, 0},
    {"bitmap_free(NULL)", free_null, 0},
    {"bitmap_path_descriptor(NULL)", path_descriptor_null, 0},
    {"bitmap_load(NULL)", die_load, 1},
    {"bitmap_save(NULL, path)", die_save_null_bitmap, 1},
    {"bitmap_save(bitmap, NULL)", die_save_null_path, 1},
    {"bitmap_copy(NULL)", die_copy, 1},
};
enum { row_count = sizeof rows / sizeof rows[0] };

static int write_source(const char* path) {
    unsigned char bytes[54 + 16] = {0};
    bytes[0] = 'B';
    bytes[1] = 'M';
    put_le(bytes, 2, sizeof bytes, 4);
    put_le(bytes, 10, 54, 4);
    put_le(bytes, 14, 40, 4);
    put_le(bytes, 18, 2, 4);
    put_le(bytes, 22, 2, 4);
    put_le(bytes, 26, 1, 2);
    put_le(bytes, 28, 24, 2);
    for (size_t at = 54; at < sizeof bytes; ++at)
        bytes[at] = (unsigned char)(at * 5);
    return write_bytes(path, bytes, sizeof bytes);
}

/* Runs row `row` in a child, its standard error into `error_path`: its exit status, or -1 where
 * it did not exit (a crash). */
static int run_child(const char* self, int row, const char* error_path) {
    char number[16];
    snprintf(number, sizeof number, "%d", row);
#if defined(_WIN32)
    /* This program's own path as Windows names it, whatever started it. */
    char program[path_size];
    const DWORD length = GetModuleFileNameA(NULL, program, sizeof program);
    if (length == 0 || length >= sizeof program)
        return -1;
    self = program;
    /* The arguments are joined with spaces into one command line: quoted, a path may hold
     * spaces. */
    char quoted[3][path_size + 2];
    const char* values[3] = {self, work_directory, error_path};
    for (int i = 0; i < 3; ++i)
        snprintf(quoted[i], sizeof quoted[i], "\"%s\"", values[i]);
    const intptr_t status = _spawnl(_P_WAIT, self, quoted[0], quoted[1], number, quoted[2], NULL);
    return status < 0 || status > 255 ? -1 : (int)status;
#else
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        /* Through the launcher that the environment names, where this program cannot start
         * itself (qemu-run, in a build for another processor). */
        const char* launcher = getenv("COLOUR_TRANSFER_TOOL_LAUNCHER");
        if (launcher != NULL && launcher[0] != '\0')
            execl(launcher, launcher, self, work_directory, number, error_path, (char*)NULL);
        else
            execl(self, self, work_directory, number, error_path, (char*)NULL);
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
#endif
}

/* The file's text, as a string of at most `capacity` - 1 bytes; empty where there is none. A
 * line written in text mode on Windows ends in CR LF: the CR is dropped. */
static void read_text(const char* path, char* text, size_t capacity) {
    const size_t size = read_bytes(path, (unsigned char*)text, capacity - 1);
    size_t kept = 0;
    for (size_t at = 0; at < size; ++at)
        if (text[at] != '\r')
            text[kept++] = text[at];
    text[kept] = '\0';
}

/* Runs every row in a child of its own and checks its exit status and what it printed. */
static void check_null_pointers(const char* self) {
    remove(output_path);
    if (!write_source(source_path) || !write_source(target_path)) {
        check(0, "could not write the null pointers' files");
        return;
    }
    char expected_line[256];
    snprintf(expected_line, sizeof expected_line, "Error opening file: %s\n", strerror(EFAULT));
    for (int row = 0; row < row_count; ++row) {
        char error_path[path_size];
        snprintf(error_path, sizeof error_path, "%s/promises-null-%d.txt", work_directory, row);
        const int status = run_child(self, row, error_path);
        char printed[1024];
        read_text(error_path, printed, sizeof printed);
        remove(error_path);
        const int wanted = rows[row].ends_process ? 1 : 0;
        const char* wanted_text = rows[row].ends_process ? expected_line : "";
        if (status == wanted && strcmp(printed, wanted_text) == 0)
            continue;
        if (status < 0)
            fprintf(stderr, "promises: %s: did not exit (a crash)\n", rows[row].call);
        else
            fprintf(stderr, "promises: %s: exit status %d (wanted %d), printed \"%s\"\n",
                    rows[row].call, status, wanted, printed);
        ++failures;
    }
    check(!exists(output_path), "a call with a null pointer made an output");
    remove(source_path);
    remove(target_path);
}

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4)
        return 2;
    work_directory = argv[1];
    snprintf(source_path, sizeof source_path, "%s/promises-null-source.bmp", work_directory);
    snprintf(target_path, sizeof target_path, "%s/promises-null-target.bmp", work_directory);
    snprintf(output_path, sizeof output_path, "%s/promises-null-output.bmp", work_directory);
    if (argc == 4) {
        /* A child: one row of the null pointers, its standard error to the file named. */
        const int row = atoi(argv[2]);
        if (row < 0 || row >= row_count || freopen(argv[3], "w", stderr) == NULL)
            return 2;
        errno = 0;
        return rows[row].run() ? 0 : 3;
    }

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
    check_null_pointers(argv[0]);
    return failures == 0 ? 0 : 1;
}
