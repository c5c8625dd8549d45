/* mark_corner FILE...: paints the bottom-left pixel of each bitmap pure red, in place. A file
 * that cannot be loaded or saved is reported, and the others are still painted. */
#include <colour-transfer/bitmap.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    int failures = 0;
    for (int i = 1; i < argc; ++i) {
        const char* path = argv[i];
        Bitmap* image = NULL;
        BitmapStatus status = bitmap_try_load(path, &image);
        int reason = errno;
        if (status == BITMAP_OK) {
            bitmap_set_pixel(image, 0, 0, 255, 0, 0);
            status = bitmap_try_save(image, path);
            reason = errno;
            bitmap_free(image);
        }
        if (status != BITMAP_OK) {
            /* As the command reports them: the system's reason after a failed open. */
            if (status == BITMAP_ERROR_OPENING_FILE)
                fprintf(stderr, "%s: %s: %s\n", path, bitmap_status_text(status), strerror(reason));
            else
                fprintf(stderr, "%s: %s\n", path, bitmap_status_text(status));
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
