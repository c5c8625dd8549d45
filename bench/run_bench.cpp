// run_bench [--sizes 1,16,100] [--reps 5] [--dir DIRECTORY] [--only TOOL,...]
//           [--protocols warm,cold,batch] [--pause SECONDS] [--rounds N] [--cold-sizes 100]
//           [--batches 1:300,16:45]
//
// Times colour-transfer against the floor (read both files, write one) and against the tools a
// user would pick instead, on generated 24- and 32-bit pairs of the given sizes in megapixels.
// Every output path is removed before each run, so that all tools create a new file. A peer
// whose output pixels differ from colour-transfer's is reported, not timed, and makes the run
// fail: one of the two is wrong.
//
// Protocols:
//   warm   each command once untimed, then --reps runs back to back; pinned to one CPU with the
//          libraries held to one thread; the median.
//   cold   what a user meets: every run after an idle pause of --pause seconds, the tools in an
//          order that rotates each round, each run both unpinned and pinned to one CPU; the
//          median of --rounds rounds. colour-transfer is also run in place (output = target),
//          with the cost of the sync of the replaced file measured apart.
//   batch  many runs at once, as `xargs -P $(nproc)` gives them: by default 300 runs on the
//          1-megapixel pair and 45 on the 16-megapixel one, each writing a new file; the median
//          of 3.
#include "bitmap.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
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

// How a command is run: pinned to one CPU with its libraries held to one thread, or as a user
// runs it, on every CPU.
enum class Placement { pinned, unpinned };

Measurement run(const std::vector<std::string>& command, Placement placement = Placement::pinned) {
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
        if (placement == Placement::pinned) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
            for (const char* name : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                                     "MAGICK_THREAD_LIMIT", "OPENCV_FOR_THREADS_NUM"})
                setenv(name, "1", 1);
        }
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
// read.
std::vector<uint8_t> pixels_of(const std::string& path) {
    Bitmap* bitmap = nullptr;
    if (bitmap_try_load(path.c_str(), &bitmap) != BITMAP_OK)
        return {};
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

struct Pair {
    std::string source;
    std::string target;
    std::string stem;
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 0;
    double megapixels = 0;
    double design_megabytes = 0; // both files plus 4 bytes a pixel for both images
};

bool write_pair(const std::string& directory, double megapixels, int depth, Pair* pair) {
    pair->height = static_cast<uint32_t>(std::lround(std::sqrt(megapixels) * 1000));
    pair->width = pair->height + 3; // never a multiple of 4, so rows end in fill bytes
    pair->depth = depth;
    pair->megapixels = static_cast<double>(pair->width) * pair->height / 1e6;
    pair->stem = directory + "/" + std::to_string(pair->width) + "x" +
                 std::to_string(pair->height) + "_" + std::to_string(depth);
    pair->source = pair->stem + "_source.bmp";
    pair->target = pair->stem + "_target.bmp";
    const uint64_t stride = (static_cast<uint64_t>(depth) * pair->width + 31) / 32 * 4;
    pair->design_megabytes =
        2 *
        static_cast<double>(54 + stride * pair->height + uint64_t{4} * pair->width * pair->height) /
        (1024 * 1024);
    if (!run({MAKE_PAIR_PROGRAM, std::to_string(pair->width), std::to_string(pair->height),
              std::to_string(depth), pair->source, pair->target})
             .ok) {
        std::fprintf(stderr, "could not write %s (is there room in %s?)\n", pair->source.c_str(),
                     directory.c_str());
        return false;
    }
    return true;
}

void remove_pair(const Pair& pair) {
    std::remove(pair.source.c_str());
    std::remove(pair.target.c_str());
}

bool copy_file(const std::string& from, const std::string& to) {
    return command_works("cp '" + from + "' '" + to + "'");
}

// The seconds that syncing a freshly written file of `bytes` bytes takes in `directory`: the
// cost that an in-place replacement pays on top of writing a new file.
double sync_seconds(const std::string& directory, uint64_t bytes) {
    const std::string path = directory + "/sync-probe.bin";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return 0;
    std::vector<char> block(1 << 20, 'x');
    for (uint64_t done = 0; done < bytes; done += block.size())
        std::fwrite(block.data(), 1, std::min<uint64_t>(block.size(), bytes - done), file);
    std::fflush(file);
    const auto start = std::chrono::steady_clock::now();
    fsync(fileno(file));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fclose(file);
    std::remove(path.c_str());
    return seconds;
}

void print_header(const char* title) {
    std::printf("\n%s\n%-22s %5s %9s %10s %8s %8s %10s %12s\n", title, "tool", "depth", "megapix",
                "median s", "x floor", "x opencv", "peak MB", "minor flt");
}

struct Row {
    std::string name;
    double seconds = 0;
    long peak_kilobytes = 0;
    long minor_faults = 0;
};

void print_rows(const std::vector<Row>& rows, const Pair& pair) {
    double floor_seconds = 0;
    double opencv_seconds = 0;
    for (const Row& row : rows) {
        if (row.name.rfind("floor", 0) == 0 && floor_seconds == 0)
            floor_seconds = row.seconds;
        if (row.name.rfind("opencv", 0) == 0 && opencv_seconds == 0)
            opencv_seconds = row.seconds;
    }
    for (const Row& row : rows) {
        std::printf("%-22s %5d %9.2f %10.3f %8.2f ", row.name.c_str(), pair.depth, pair.megapixels,
                    row.seconds, floor_seconds > 0 ? row.seconds / floor_seconds : 0);
        if (opencv_seconds > 0)
            std::printf("%8.2f", row.seconds / opencv_seconds);
        else
            std::printf("%8s", "-");
        std::printf(" %10.1f %12ld\n", static_cast<double>(row.peak_kilobytes) / 1024.0,
                    row.minor_faults);
    }
    std::printf("%-22s %5d %9.2f   design memory (file + 4 bytes a pixel, both images): %.1f MB\n",
                "", pair.depth, pair.megapixels, pair.design_megabytes);
    std::fflush(stdout);
}

// The warm protocol on one pair; checks each peer's pixels against colour-transfer's first.
bool warm(const std::vector<Tool>& tools, const Pair& pair, int repetitions) {
    bool all_ok = true;
    std::vector<uint8_t> reference;
    std::vector<Row> rows;
    for (const Tool& tool : tools) {
        const std::string output = pair.stem + "_out_" + tool.name + ".bmp";
        const auto command = tool.command(tool, pair.source, pair.target, output);
        std::remove(output.c_str());
        // The floor and colour-transfer must run; a peer may refuse (ImageMagick's default
        // resource policy refuses the largest images), which is shown but is no failure.
        const bool measured_tool = tool.name == "floor" || tool.name == "colour-transfer";
        if (!run(command).ok) {
            std::printf("%-22s %5d %9.2f   failed, not timed\n", tool.name.c_str(), pair.depth,
                        pair.megapixels);
            all_ok = all_ok && !measured_tool;
            std::remove(output.c_str()); // a failing peer may still have written a file
            continue;
        }
        if (tool.name == "colour-transfer") {
            reference = pixels_of(output);
        } else if (tool.name != "floor" && pixels_of(output) != reference) {
            std::printf("%-22s %5d %9.2f   output pixels differ from colour-transfer's, not "
                        "timed\n",
                        tool.name.c_str(), pair.depth, pair.megapixels);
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
    print_rows(rows, pair);
    return all_ok;
}

// The cold protocol on one pair: floor, colour-transfer (new file and in place) and OpenCV.
bool cold(const std::vector<Tool>& tools, const Pair& pair, double pause, int rounds) {
    struct Entry {
        std::string name;
        const Tool* tool;
        bool in_place;
        Placement placement;
        std::vector<double> seconds;
        std::vector<long> peaks;
        std::vector<long> faults;
    };
    std::vector<Entry> entries;
    for (const Placement placement : {Placement::unpinned, Placement::pinned}) {
        const std::string where = placement == Placement::pinned ? ", 1 cpu" : "";
        for (const Tool& tool : tools) {
            if (tool.name != "floor" && tool.name != "colour-transfer" && tool.name != "opencv")
                continue;
            entries.push_back({tool.name + where, &tool, false, placement, {}, {}, {}});
            if (tool.name == "colour-transfer")
                entries.push_back({"in place" + where, &tool, true, placement, {}, {}, {}});
        }
    }
    bool all_ok = true;
    const std::string in_place = pair.stem + "_in_place.bmp";
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < entries.size(); ++i) {
            Entry& entry = entries[(i + static_cast<size_t>(round)) % entries.size()];
            const std::string output =
                entry.in_place ? in_place : pair.stem + "_out_" + entry.tool->name + ".bmp";
            std::remove(output.c_str());
            if (entry.in_place && !copy_file(pair.target, in_place))
                return false;
            const auto command = entry.tool->command(
                *entry.tool, pair.source, entry.in_place ? in_place : pair.target, output);
            std::fflush(stdout);
            sync();
            std::this_thread::sleep_for(std::chrono::duration<double>(pause));
            const Measurement measured = run(command, entry.placement);
            all_ok = all_ok && measured.ok;
            entry.seconds.push_back(measured.seconds);
            entry.peaks.push_back(measured.peak_kilobytes);
            entry.faults.push_back(measured.minor_faults);
            std::remove(output.c_str());
        }
    }
    std::vector<Row> unpinned;
    std::vector<Row> pinned;
    for (const Entry& entry : entries)
        (entry.placement == Placement::pinned ? pinned : unpinned)
            .push_back(
                {entry.name, median(entry.seconds), median(entry.peaks), median(entry.faults)});
    print_rows(unpinned, pair);
    print_rows(pinned, pair);
    const uint64_t stride = (static_cast<uint64_t>(pair.depth) * pair.width + 31) / 32 * 4;
    std::printf("%-22s %5d %9.2f   of which the sync of the replaced file: %.3f s\n", "",
                pair.depth, pair.megapixels,
                sync_seconds(pair.stem.substr(0, pair.stem.rfind('/')), 54 + stride * pair.height));
    return all_ok;
}

// The batch protocol: `count` runs of one tool on one pair at once, each writing a new file.
double batch(const Tool& tool, const Pair& pair, int count, int parallel) {
    const std::string outputs = pair.stem + "_batch";
    mkdir(outputs.c_str(), 0755);
    const auto command = tool.command(tool, pair.source, pair.target, outputs + "/out{}.bmp");
    std::string line;
    for (const std::string& word : command)
        line += " '" + word + "'";
    const std::string shell =
        "seq " + std::to_string(count) + " | xargs -P " + std::to_string(parallel) + " -I{}" + line;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = command_works(shell);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    command_works("rm -rf '" + outputs + "'");
    return ok ? seconds : -1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<double> sizes = {1, 16, 100};
    std::vector<double> cold_sizes = {100};
    int repetitions = 5;
    int rounds = 3;
    double pause = 12;
    std::string directory = "bench-data";
    std::string only; // comma-separated tool names, or all
    std::string protocols = ",warm,cold,batch,";
    std::vector<std::pair<double, int>> batches = {{1.0, 300}, {16.0, 45}};
    const auto list_of = [](const char* text) {
        std::vector<double> values;
        std::string list = text;
        for (char* part = std::strtok(list.data(), ","); part != nullptr;
             part = std::strtok(nullptr, ","))
            values.push_back(std::strtod(part, nullptr));
        return values;
    };
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--sizes" && value != nullptr) {
            sizes = list_of(value);
        } else if (option == "--cold-sizes" && value != nullptr) {
            cold_sizes = list_of(value);
        } else if (option == "--reps" && value != nullptr) {
            repetitions = std::max(1, static_cast<int>(std::strtol(value, nullptr, 10)));
        } else if (option == "--rounds" && value != nullptr) {
            rounds = std::max(1, static_cast<int>(std::strtol(value, nullptr, 10)));
        } else if (option == "--pause" && value != nullptr) {
            pause = std::max(0.0, std::strtod(value, nullptr));
        } else if (option == "--dir" && value != nullptr) {
            directory = value;
        } else if (option == "--only" && value != nullptr) {
            only = "," + std::string(value) + ",";
        } else if (option == "--protocols" && value != nullptr) {
            protocols = "," + std::string(value) + ",";
        } else if (option == "--batches" && value != nullptr) {
            // MEGAPIXELS:RUNS,...
            batches.clear();
            std::string list = value;
            for (char* part = std::strtok(list.data(), ","); part != nullptr;
                 part = std::strtok(nullptr, ",")) {
                char* runs = std::strchr(part, ':');
                batches.emplace_back(
                    std::strtod(part, nullptr),
                    runs != nullptr ? static_cast<int>(std::strtol(runs + 1, nullptr, 10)) : 10);
            }
        } else {
            std::fprintf(stderr,
                         "Usage: run_bench [--sizes 1,16,100] [--reps 5] [--dir DIRECTORY] "
                         "[--only TOOL,...] [--protocols warm,cold,batch] [--pause SECONDS] "
                         "[--rounds N] [--cold-sizes 100] [--batches 1:300,16:45]\n");
            return 1;
        }
    }
    mkdir(directory.c_str(), 0755);
    const auto wants = [&](const char* protocol) {
        return protocols.find("," + std::string(protocol) + ",") != std::string::npos;
    };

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

    bool all_ok = true;
    if (wants("warm")) {
        print_header("warm: pinned to one CPU, page cache warm, median of the repetitions");
        for (const double megapixels : sizes)
            for (const int depth : {24, 32}) {
                Pair pair;
                if (!write_pair(directory, megapixels, depth, &pair))
                    return 1;
                all_ok = warm(tools, pair, repetitions) && all_ok;
                remove_pair(pair);
            }
    }
    if (wants("cold")) {
        char title[160];
        std::snprintf(title, sizeof title,
                      "cold: each run after %.0f s idle, rotating order, median of %d rounds; "
                      "unpinned, then pinned to one CPU",
                      pause, rounds);
        print_header(title);
        for (const double megapixels : cold_sizes)
            for (const int depth : {24, 32}) {
                Pair pair;
                if (!write_pair(directory, megapixels, depth, &pair))
                    return 1;
                all_ok = cold(tools, pair, pause, rounds) && all_ok;
                remove_pair(pair);
            }
    }
    if (wants("batch")) {
        const int parallel = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
        std::printf("\nbatch: xargs -P %d, each run a new file, median of 3\n%-22s %9s %6s %10s\n",
                    parallel, "tool", "megapix", "runs", "total s");
        for (const auto& [megapixels, count] : batches) {
            Pair pair;
            if (!write_pair(directory, megapixels, 24, &pair))
                return 1;
            for (const Tool& tool : tools) {
                if (tool.name != "colour-transfer" && tool.name != "opencv")
                    continue;
                std::vector<double> seconds(3);
                for (double& round : seconds)
                    round = batch(tool, pair, count, parallel);
                const bool ok = *std::min_element(seconds.begin(), seconds.end()) >= 0;
                all_ok = all_ok && ok;
                std::printf("%-22s %9.2f %6d %10.3f\n", tool.name.c_str(), pair.megapixels, count,
                            ok ? median(seconds) : -1.0);
                std::fflush(stdout);
            }
            remove_pair(pair);
        }
    }
    for (const std::string& note : notes)
        std::printf("%s\n", note.c_str());
    return all_ok ? 0 : 1;
}
