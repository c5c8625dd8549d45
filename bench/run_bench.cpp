// run_bench [--sizes 1,16,100] [--reps 5] [--dir DIRECTORY] [--only TOOL,...]
//
// Times colour-transfer against the floor (read both files, write one) and against the tools a
// user would pick instead, on generated 24- and 32-bit pairs of the given sizes in megapixels.
// Every run is pinned to one CPU with its libraries held to one thread, the page cache is warm
// (each command runs once untimed first), and every output path is removed before each run so
// that all tools create a new file. A peer whose output pixels differ from colour-transfer's is
// reported, not timed, and makes the run fail: one of the two is wrong.
#include "bitmap.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Measurement {
    double seconds = 0;
    long peak_kilobytes = 0;
    long minor_faults = 0;
    bool ok = false;
};

int pinned_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    int last = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            last = cpu;
    return last;
}

Measurement run(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    std::vector<std::string> copies = command;
    for (std::string& word : copies)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int cpu = pinned_cpu();
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        for (const char* name : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                                 "MAGICK_THREAD_LIMIT", "OPENCV_FOR_THREADS_NUM"})
            setenv(name, "1", 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    Measurement result;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.peak_kilobytes = usage.ru_maxrss;
    result.minor_faults = usage.ru_minflt;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

bool command_works(const std::string& shell_command) {
    return std::system(("(" + shell_command + ") >/dev/null 2>&1").c_str()) == 0;
}

// The red, green and blue of every pixel, or nothing if the file is not a bitmap the module can
// read (looked at first, since the module ends the process on a bad file).
std::vector<uint8_t> pixels_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char header[30] = {};
    if (!in.read(header, sizeof header) || header[0] != 'B' || header[1] != 'M')
        return {};
    const int depth = static_cast<uint8_t>(header[28]) | static_cast<uint8_t>(header[29]) << 8;
    if ((depth != 24 && depth != 32) || (header[25] & 0x80) != 0)
        return {};
    Bitmap* bitmap = bitmap_load(path.c_str());
    std::vector<uint8_t> rgb;
    rgb.reserve(uint64_t{bitmap_width(bitmap)} * bitmap_height(bitmap) * 3);
    for (uint32_t y = 0; y < bitmap_height(bitmap); ++y)
        for (uint32_t x = 0; x < bitmap_width(bitmap); ++x) {
            uint8_t pixel[3];
            bitmap_get_pixel(bitmap, x, y, &pixel[0], &pixel[1], &pixel[2]);
            rgb.insert(rgb.end(), pixel, pixel + 3);
        }
    bitmap_free(bitmap);
    return rgb;
}

struct Tool {
    std::string name;
    std::vector<std::string> (*command)(const Tool&, const std::string&, const std::string&,
                                        const std::string&);
    std::string program;
};

std::vector<std::string> transfer_command(const Tool& tool, const std::string& source,
                                          const std::string& target, const std::string& output) {
    return {tool.program, source, target, output, "255", "0", "0"};
}

std::vector<std::string> pillow_command(const Tool& tool, const std::string& source,
                                        const std::string& target, const std::string& output) {
    return {tool.program, PILLOW_SCRIPT, source, target, output, "255", "0", "0"};
}

std::vector<std::string> floor_command(const Tool& tool, const std::string& source,
                                       const std::string& target, const std::string& output) {
    return {tool.program, source, target, output};
}

// Paints the colour itself through a mask of the source's exact matches, keeping the target's
// alpha: ImageMagick would otherwise blend by the source's fourth byte.
std::vector<std::string> magick_command(const Tool& tool, const std::string& source,
                                        const std::string& target, const std::string& output) {
    return {
        tool.program, "-limit",       "thread",       "1",          target,          "(",
        "+clone",     "-fill",        "rgb(255,0,0)", "-colorize",  "100",           ")",
        "(",          source,         "-alpha",       "off",        "-fill",         "black",
        "+opaque",    "rgb(255,0,0)", "-fill",        "white",      "-opaque",       "rgb(255,0,0)",
        ")",          "-compose",     "Copy",         "-composite", "BMP3:" + output};
}

std::string find_python_with_pillow() {
    for (const char* python : {"/usr/bin/python3", "python3"})
        if (command_works(std::string(python) + " -c 'import PIL, numpy'"))
            return python;
    return "";
}

std::string find_imagemagick() {
    for (const char* program : {"magick", "/usr/bin/convert", "convert"})
        if (command_works(std::string(program) + " -version | grep -q ImageMagick"))
            return program;
    return "";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

long median(std::vector<long> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    std::vector<double> sizes = {1, 16, 100};
    int repetitions = 5;
    std::string directory = "bench-data";
    std::string only; // comma-separated tool names, or all
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--sizes" && value != nullptr) {
            sizes.clear();
            std::string list = value;
            for (char* part = std::strtok(list.data(), ","); part != nullptr;
                 part = std::strtok(nullptr, ","))
                sizes.push_back(std::strtod(part, nullptr));
        } else if (option == "--reps" && value != nullptr) {
            repetitions = std::max(1, static_cast<int>(std::strtol(value, nullptr, 10)));
        } else if (option == "--dir" && value != nullptr) {
            directory = value;
        } else if (option == "--only" && value != nullptr) {
            only = "," + std::string(value) + ",";
        } else {
            std::fprintf(stderr, "Usage: run_bench [--sizes 1,16,100] [--reps 5] [--dir DIRECTORY] "
                                 "[--only TOOL,...]\n");
            return 1;
        }
    }
    mkdir(directory.c_str(), 0755);

    std::vector<Tool> tools = {{"floor", floor_command, FLOOR_PROGRAM},
                               {"colour-transfer", transfer_command, COLOUR_TRANSFER_PROGRAM}};
    std::vector<std::string> notes;
    if (std::strlen(OPENCV_PROGRAM) != 0)
        tools.push_back({"opencv", transfer_command, OPENCV_PROGRAM});
    else
        notes.push_back(
            "opencv skipped: not built (apt-get install libopencv-dev, then configure again)");
    if (const std::string magick = find_imagemagick(); !magick.empty())
        tools.push_back({"imagemagick", magick_command, magick});
    else
        notes.push_back("imagemagick skipped: not installed (apt-get install imagemagick)");
    if (const std::string python = find_python_with_pillow(); !python.empty())
        tools.push_back({"pillow+numpy", pillow_command, python});
    else
        notes.push_back(
            "pillow+numpy skipped: not installed (apt-get install python3-pil python3-numpy)");

    // The floor and colour-transfer are always run: the ratios are to them.
    if (!only.empty())
        tools.erase(std::remove_if(tools.begin() + 2, tools.end(),
                                   [&](const Tool& tool) {
                                       return only.find("," + tool.name + ",") == std::string::npos;
                                   }),
                    tools.end());

    std::printf("%-16s %5s %9s %10s %8s %8s %10s %12s %10s\n", "tool", "depth", "megapix",
                "median s", "x floor", "x ct", "peak MB", "minor flt", "MP/s");
    bool all_ok = true;
    for (const double megapixels : sizes) {
        const uint32_t height = static_cast<uint32_t>(std::lround(std::sqrt(megapixels) * 1000));
        const uint32_t width = height + 3; // never a multiple of 4, so rows end in fill bytes
        const double actual_megapixels = static_cast<double>(width) * height / 1e6;
        for (const int depth : {24, 32}) {
            const std::string stem = directory + "/" + std::to_string(width) + "x" +
                                     std::to_string(height) + "_" + std::to_string(depth);
            const std::string source = stem + "_source.bmp";
            const std::string target = stem + "_target.bmp";
            if (!run({MAKE_PAIR_PROGRAM, std::to_string(width), std::to_string(height),
                      std::to_string(depth), source, target})
                     .ok) {
                std::fprintf(stderr, "could not write %s (is there room in %s?)\n", source.c_str(),
                             directory.c_str());
                return 1;
            }
            std::vector<uint8_t> reference;
            struct Row {
                std::string name;
                double seconds;
                long peak_kilobytes;
                long minor_faults;
            };
            std::vector<Row> rows;
            for (const Tool& tool : tools) {
                const std::string output = stem + "_out_" + tool.name + ".bmp";
                const auto command = tool.command(tool, source, target, output);
                std::remove(output.c_str());
                // The floor and colour-transfer must run; a peer may refuse (ImageMagick's default
                // resource policy refuses the largest images), which is shown but is no failure.
                const bool measured_tool = tool.name == "floor" || tool.name == "colour-transfer";
                if (!run(command).ok) {
                    std::printf("%-16s %5d %9.2f   failed, not timed\n", tool.name.c_str(), depth,
                                actual_megapixels);
                    all_ok = all_ok && !measured_tool;
                    continue;
                }
                if (tool.name == "colour-transfer") {
                    reference = pixels_of(output);
                } else if (tool.name != "floor" && pixels_of(output) != reference) {
                    std::printf("%-16s %5d %9.2f   output pixels differ from colour-transfer's, "
                                "not timed\n",
                                tool.name.c_str(), depth, actual_megapixels);
                    all_ok = false;
                    std::remove(output.c_str());
                    continue;
                }
                std::vector<double> seconds;
                std::vector<long> peaks;
                std::vector<long> faults;
                for (int repetition = 0; repetition < repetitions; ++repetition) {
                    std::remove(output.c_str());
                    const Measurement measured = run(command);
                    all_ok = all_ok && (measured.ok || !measured_tool);
                    seconds.push_back(measured.seconds);
                    peaks.push_back(measured.peak_kilobytes);
                    faults.push_back(measured.minor_faults);
                }
                std::remove(output.c_str());
                rows.push_back({tool.name, median(seconds), median(peaks), median(faults)});
            }
            // The floor and colour-transfer always come first.
            const double floor_seconds = !rows.empty() ? rows[0].seconds : 0;
            const double transfer_seconds = rows.size() > 1 ? rows[1].seconds : 0;
            for (const Row& row : rows) {
                std::printf("%-16s %5d %9.2f %10.3f %8.2f %8.2f %10.1f %12ld", row.name.c_str(),
                            depth, actual_megapixels, row.seconds, row.seconds / floor_seconds,
                            row.seconds / transfer_seconds,
                            static_cast<double>(row.peak_kilobytes) / 1024.0, row.minor_faults);
                if (row.name == "colour-transfer")
                    std::printf(" %10.1f", actual_megapixels / row.seconds);
                std::printf("\n");
            }
            std::fflush(stdout);
            const uint64_t stride = (static_cast<uint64_t>(depth) * width + 31) / 32 * 4;
            const double design_megabytes =
                2 * static_cast<double>(54 + stride * height + uint64_t{4} * width * height) /
                (1024 * 1024);
            std::printf(
                "%-16s %5d %9.2f   design memory (file + 4 bytes a pixel, both images): %.1f MB\n",
                "", depth, actual_megapixels, design_megabytes);
            std::remove(source.c_str());
            std::remove(target.c_str());
        }
    }
    for (const std::string& note : notes)
        std::printf("%s\n", note.c_str());
    return all_ok ? 0 : 1;
}
