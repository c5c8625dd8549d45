/* c_consumer DIRECTORY: a C program built with pkg-config. Writes a 2 x 1 bitmap, loads it with
 * the status API, paints a pixel, saves it and checks the bytes; a missing file must come back
 * as a status with its reason in errno. */
#include <colour-transfer/bitmap.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    char input[4096];
    char output[4096];
    char missing[4096];
    snprintf(input, sizeof input, "%s/c-in.bmp", argv[1]);
    snprintf(output, sizeof output, "%s/c-out.bmp", argv[1]);
    snprintf(missing, sizeof missing, "%s/no-such.bmp", argv[1]);

    /* 54 header bytes, one row of two 24-bit pixels and 2 fill bytes. */
    unsigned char bytes[62] = {'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  40,
                               0,   0,   0,  2, 0, 0, 0, 1, 0, 0, 0,  1, 0, 24, 0};
    memset(bytes + 54, 0x77, 8);
    FILE* file = fopen(input, "wb");
    if (file == NULL || fwrite(bytes, 1, sizeof bytes, file) != sizeof bytes || fclose(file) != 0)
        return 1;

    Bitmap* bitmap = NULL;
    BitmapStatus status = bitmap_try_load(input, &bitmap);
    if (status != BITMAP_OK) {
        fprintf(stderr, "c_consumer: %s\n", bitmap_status_text(status));
        return 1;
    }
    bitmap_set_pixel(bitmap, 1, 0, 1, 2, 3);
    status = bitmap_try_save(bitmap, output);
    bitmap_free(bitmap);
    if (status != BITMAP_OK)
        return 1;

    unsigned char written[64];
    file = fopen(output, "rb");
    if (file == NULL)
        return 1;
    const size_t size = fread(written, 1, sizeof written, file);
    fclose(file);
    bytes[57] = 3; /* blue, green, red of pixel (1, 0) */
    bytes[58] = 2;
    bytes[59] = 1;
    if (size != sizeof bytes || memcmp(written, bytes, sizeof bytes) != 0) {
        fputs("c_consumer: the saved file is not the expected one\n", stderr);
        return 1;
    }

    Bitmap* none = NULL;
    errno = 0;
    status = bitmap_try_load(missing, &none);
    if (status != BITMAP_ERROR_OPENING_FILE || none != NULL || errno != ENOENT ||
        strcmp(bitmap_status_text(status), "Error opening file") != 0) {
        fputs("c_consumer: a missing file was not reported as such\n", stderr);
        return 1;
    }
    return 0;
}
