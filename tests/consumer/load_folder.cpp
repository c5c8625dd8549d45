// load_folder INPUT OUTPUT: loads every file of INPUT with the status API, prints one line for
// each file that is refused ("NAME: reason") and saves each good one under the same name in
// OUTPUT. A bad file never ends the program; the exit status is 0 when every good file saved.
#include <colour-transfer/bitmap.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1]))
        names.push_back(entry.path());
    std::sort(names.begin(), names.end());
    int status = 0;
    for (const auto& path : names) {
        Bitmap* bitmap = nullptr;
        const BitmapStatus loaded = bitmap_try_load(path.c_str(), &bitmap);
        if (loaded != BITMAP_OK) {
            if (loaded == BITMAP_ERROR_OPENING_FILE || loaded == BITMAP_ERROR_READING_FILE)
                std::printf("%s: %s: %s\n", path.filename().c_str(), bitmap_status_text(loaded),
                            std::strerror(errno));
            else
                std::printf("%s: %s\n", path.filename().c_str(), bitmap_status_text(loaded));
            continue;
        }
        const std::string out = std::string(argv[2]) + "/" + path.filename().string();
        const BitmapStatus saved = bitmap_try_save(bitmap, out.c_str());
        if (saved != BITMAP_OK) {
            std::printf("%s: %s\n", out.c_str(), bitmap_status_text(saved));
            status = 1;
        }
        bitmap_free(bitmap);
    }
    return status;
}
