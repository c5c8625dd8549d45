// run_bench [--sizes 1,16,100] [--reps 5] [--dir DIRECTORY] [--only TOOL,...]
//           [--protocols warm,existing,narrow,cold,batch,huge] [--pause SECONDS] [--rounds N]
//           [--cold-sizes 100] [--batches 1:300,16:45,100:15] [--narrow PIXELS] [--huge-gib 3]
//           [--charts DIRECTORY]
//
// Times colour-transfer against the limit (`cat SOURCE >/dev/null && cp TARGET OUTPUT`: reading
// one file and copying the other, as cp copies, in the kernel), the floor (a program that reads
// both files whole and writes the target's bytes once), the record's road (both images decoded
// whole, painted and encoded back), and the tools a user would pick instead, on generated 24-
// and 32-bit pairs of the given sizes in megapixels. Every output path is removed before each
// run, so that all tools create a new file. A peer whose output pixels differ from
// colour-transfer's is reported, not timed, and makes the run fail: one of the two is wrong.
//
// Protocols:
//   warm      each command once untimed, then --reps runs back to back, as a user runs them (on
//             every CPU, default threads); the median. The figures are drawn as SVG charts.
//   existing  the output is an existing file, replaced and synced: colour-transfer against cp
//             to a temporary file, sync and rename.
//   narrow    1 x --narrow and 8 x --narrow / 8 pixels (24-bit source, 32-bit target), where the
//             cost is per row: a new output, and onto the source's own file, overwritten.
//   cold      what a user meets: every run after an idle pause of --pause seconds, the tools in
//             an order that rotates each round, each run both unpinned and pinned to one CPU;
//             the median of --rounds rounds. colour-transfer is also run in place (output =
//             target), with the cost of the sync of the replaced file measured apart.
//   batch     many runs at once, as `xargs -P $(nproc)` gives them: by default 300 runs on the
//             1-megapixel pair, 45 on the 16-megapixel one and 15 on the 100-megapixel one, each
//             writing a new file; the median of 3, and the sum of the runs' peak memory.
//   huge      a pair of about --huge-gib GiB a file, painted once, with a sampled check of the
//             output against both inputs.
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

// A digest of the red, green and blue of every pixel, or 0 if the file is not a bitmap the module
// can read. Only the digest is kept: a child's peak memory counts the memory of the process it is
// forked from, so this one stays small between runs.
uint64_t pixels_of(const std::string& path) {
    Bitmap* bitmap = nullptr;
    if (bitmap_try_load(path.c_str(), &bitmap) != BITMAP_OK)
        return 0;
    uint64_t digest = 14695981039346656037u; // FNV-1a
    for (uint32_t y = 0; y < bitmap_height(bitmap); ++y)
        for (uint32_t x = 0; x < bitmap_width(bitmap); ++x) {
            uint8_t pixel[3];
            bitmap_get_pixel(bitmap, x, y, &pixel[0], &pixel[1], &pixel[2]);
            for (const uint8_t byte : pixel)
                digest = (digest ^ byte) * 1099511628211u;
        }
    bitmap_free(bitmap);
    return digest | 1;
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

// What reading the source and copying the target cost, with the shell's own tools.
std::vector<std::string> limit_command(const Tool&, const std::string& source,
                                       const std::string& target, const std::string& output) {
    return {"sh", "-c", "cat \"$1\" >/dev/null && cp \"$2\" \"$3\"", "sh", source, target, output};
}

// The same for an output that exists: cp to a temporary file, sync and rename, as a replacement
// that survives a power cut is made.
std::vector<std::string> limit_replace_command(const Tool&, const std::string& source,
                                               const std::string& target,
                                               const std::string& output) {
    return {
        "sh",
        "-c",
        "cat \"$1\" >/dev/null && cp \"$2\" \"$3.tmp\" && sync \"$3.tmp\" && mv \"$3.tmp\" \"$3\"",
        "sh",
        source,
        target,
        output};
}

// Tools whose output is the target unpainted: their pixels are not compared.
bool copies_only(const std::string& name) {
    return name == "floor" || name == "limit";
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
    std::printf("\n%s\n%-22s %5s %9s %10s %8s %8s %8s %10s %12s\n", title, "tool", "depth",
                "megapix", "median s", "x limit", "x floor", "x opencv", "peak MB", "minor flt");
}

// One figure of the warm protocol, for the charts.
struct Figure {
    std::string tool;
    int depth;
    double megapixels;
    double seconds;
    double peak_megabytes;
};
std::vector<Figure> figures;

struct Row {
    std::string name;
    double seconds = 0;
    long peak_kilobytes = 0;
    long minor_faults = 0;
};

void print_rows(const std::vector<Row>& rows, const Pair& pair) {
    double limit_seconds = 0;
    double floor_seconds = 0;
    double opencv_seconds = 0;
    for (const Row& row : rows) {
        if (row.name.rfind("limit", 0) == 0 && limit_seconds == 0)
            limit_seconds = row.seconds;
        if (row.name.rfind("floor", 0) == 0 && floor_seconds == 0)
            floor_seconds = row.seconds;
        if (row.name.rfind("opencv", 0) == 0 && opencv_seconds == 0)
            opencv_seconds = row.seconds;
    }
    const auto ratio = [](double seconds, double base) {
        if (base > 0)
            std::printf(" %8.2f", seconds / base);
        else
            std::printf(" %8s", "-");
    };
    for (const Row& row : rows) {
        std::printf("%-22s %5d %9.2f %10.3f", row.name.c_str(), pair.depth, pair.megapixels,
                    row.seconds);
        ratio(row.seconds, limit_seconds);
        ratio(row.seconds, floor_seconds);
        ratio(row.seconds, opencv_seconds);
        std::printf(" %10.1f %12ld\n", static_cast<double>(row.peak_kilobytes) / 1024.0,
                    row.minor_faults);
    }
    std::printf(
        "%-22s %5d %9.2f   the record road's design memory (files + 4 bytes a pixel): %.1f MB\n",
        "", pair.depth, pair.megapixels, pair.design_megabytes);
    std::fflush(stdout);
}

// The warm protocol on one pair; checks each peer's pixels against colour-transfer's first.
bool warm(const std::vector<Tool>& tools, const Pair& pair, int repetitions) {
    bool all_ok = true;
    uint64_t reference = 0;
    std::vector<Row> rows;
    for (const Tool& tool : tools) {
        const std::string output = pair.stem + "_out_" + tool.name + ".bmp";
        const auto command = tool.command(tool, pair.source, pair.target, output);
        std::remove(output.c_str());
        // The floor and colour-transfer must run; a peer may refuse (ImageMagick's default
        // resource policy refuses the largest images), which is shown but is no failure.
        const bool measured_tool = copies_only(tool.name) || tool.name == "colour-transfer";
        if (!run(command, Placement::unpinned).ok) {
            std::printf("%-22s %5d %9.2f   failed, not timed\n", tool.name.c_str(), pair.depth,
                        pair.megapixels);
            all_ok = all_ok && !measured_tool;
            std::remove(output.c_str()); // a failing peer may still have written a file
            continue;
        }
        if (tool.name == "colour-transfer") {
            reference = pixels_of(output);
        } else if (!copies_only(tool.name) && pixels_of(output) != reference) {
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
            const Measurement measured = run(command, Placement::unpinned);
            all_ok = all_ok && (measured.ok || !measured_tool);
            seconds.push_back(measured.seconds);
            peaks.push_back(measured.peak_kilobytes);
            faults.push_back(measured.minor_faults);
        }
        std::remove(output.c_str());
        rows.push_back({tool.name, median(seconds), median(peaks), median(faults)});
        figures.push_back({tool.name, pair.depth, pair.megapixels, median(seconds),
                           static_cast<double>(median(peaks)) / 1024.0});
    }
    print_rows(rows, pair);
    return all_ok;
}

// The output is an existing file, which is replaced and synced: colour-transfer, and the limit
// of cp to a temporary file, sync and rename. The existing file is put back, untimed, before
// each run.
bool existing(const Tool& transfer, const Pair& pair, int repetitions) {
    const Tool limit{"limit (cp, sync, mv)", limit_replace_command, ""};
    const std::string output = pair.stem + "_existing.bmp";
    std::vector<Row> rows;
    bool all_ok = true;
    for (const Tool* tool : {&limit, &transfer}) {
        const auto command = tool->command(*tool, pair.source, pair.target, output);
        std::vector<double> seconds;
        std::vector<long> peaks;
        std::vector<long> faults;
        for (int repetition = 0; repetition <= repetitions; ++repetition) {
            if (!copy_file(pair.target, output))
                return false;
            sync();
            const Measurement measured = run(command, Placement::unpinned);
            all_ok = all_ok && measured.ok;
            if (repetition == 0)
                continue; // untimed
            seconds.push_back(measured.seconds);
            peaks.push_back(measured.peak_kilobytes);
            faults.push_back(measured.minor_faults);
        }
        rows.push_back({tool == &transfer ? std::string("colour-transfer") : "limit",
                        median(seconds), median(peaks), median(faults)});
    }
    std::remove(output.c_str());
    print_rows(rows, pair);
    return all_ok;
}

// Narrow, tall pairs, where the cost is per row rather than per byte: a 24-bit source and a
// 32-bit target of `width` x `height` pixels, as make_pair draws them, painted into a new output
// and onto the source's own file (reached through a second name, so that it is overwritten,
// the source read first into its mask), against the limit.
bool narrow(const Tool& limit, const Tool& transfer, const std::string& directory, uint32_t width,
            uint32_t height, int repetitions) {
    Pair source_pair;
    Pair target_pair;
    const std::string stem =
        directory + "/narrow_" + std::to_string(width) + "x" + std::to_string(height);
    source_pair.source = stem + "_source.bmp";
    target_pair.target = stem + "_target.bmp";
    const std::string unused = stem + "_unused.bmp";
    if (!run({MAKE_PAIR_PROGRAM, std::to_string(width), std::to_string(height), "24",
              source_pair.source, unused})
             .ok ||
        !run({MAKE_PAIR_PROGRAM, std::to_string(width), std::to_string(height), "32", unused,
              target_pair.target})
             .ok)
        return false;
    std::remove(unused.c_str());
    const std::string output = stem + "_out.bmp";
    const std::string work = stem + "_work.bmp";
    const std::string other_name = stem + "_other_name.bmp";
    struct Way {
        const char* name;
        const Tool* tool;
        bool onto_source;
    };
    const Way ways[] = {{"limit", &limit, false},
                        {"colour-transfer", &transfer, false},
                        {"onto the source", &transfer, true}};
    bool all_ok = true;
    std::printf("%-22s %9s %10s %8s %10s\n", "narrow pair", "shape", "median s", "x limit",
                "peak MB");
    double limit_seconds = 0;
    for (const Way& way : ways) {
        std::vector<double> seconds;
        std::vector<long> peaks;
        for (int repetition = 0; repetition <= repetitions; ++repetition) {
            std::remove(output.c_str());
            std::vector<std::string> command;
            if (way.onto_source) {
                if (!copy_file(source_pair.source, work))
                    return false;
                std::remove(other_name.c_str());
                if (link(work.c_str(), other_name.c_str()) != 0)
                    return false;
                command = way.tool->command(*way.tool, work, target_pair.target, other_name);
            } else {
                command =
                    way.tool->command(*way.tool, source_pair.source, target_pair.target, output);
            }
            const Measurement measured = run(command, Placement::unpinned);
            all_ok = all_ok && measured.ok;
            if (repetition == 0)
                continue; // untimed
            seconds.push_back(measured.seconds);
            peaks.push_back(measured.peak_kilobytes);
        }
        const double typical = median(seconds);
        if (way.tool == &limit)
            limit_seconds = typical;
        std::printf("%-22s %4ux%-7u %10.3f %8.2f %10.1f\n", way.name, width, height, typical,
                    limit_seconds > 0 ? typical / limit_seconds : 0.0,
                    static_cast<double>(median(peaks)) / 1024.0);
    }
    std::fflush(stdout);
    for (const std::string& path :
         {source_pair.source, target_pair.target, output, work, other_name})
        std::remove(path.c_str());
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
            if (tool.name != "limit" && tool.name != "floor" && tool.name != "colour-transfer" &&
                tool.name != "opencv")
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

// The batch protocol: `count` runs of one tool on one pair, `parallel` at a time as
// `xargs -P` runs them, each writing a new file. The seconds of the whole batch, and the sum of
// the runs' peak memory in megabytes; negative seconds if a run failed.
struct BatchResult {
    double seconds = -1;
    double summed_peak_megabytes = 0;
};

BatchResult batch(const Tool& tool, const Pair& pair, int count, int parallel) {
    const std::string outputs = pair.stem + "_batch";
    mkdir(outputs.c_str(), 0755);
    BatchResult result;
    bool ok = true;
    int started = 0;
    int running = 0;
    long summed_kilobytes = 0;
    const auto start = std::chrono::steady_clock::now();
    while (started < count || running > 0) {
        if (started < count && running < parallel) {
            const auto command = tool.command(tool, pair.source, pair.target,
                                              outputs + "/out" + std::to_string(started) + ".bmp");
            std::vector<std::string> copies = command;
            std::vector<char*> argv;
            argv.reserve(copies.size() + 1);
            for (std::string& word : copies)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            const pid_t child = fork();
            if (child == 0) {
                execvp(argv[0], argv.data());
                _exit(127);
            }
            ok = ok && child > 0;
            ++started;
            ++running;
            continue;
        }
        int status = 0;
        struct rusage usage {};
        if (wait4(-1, &status, 0, &usage) <= 0)
            break;
        --running;
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        summed_kilobytes += usage.ru_maxrss;
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The runs that were under way at once: their mean peak, times how many there were.
    result.summed_peak_megabytes = static_cast<double>(summed_kilobytes) / 1024.0 *
                                   std::min(parallel, count) / std::max(1, count);
    if (!ok)
        result.seconds = -1;
    command_works("rm -rf '" + outputs + "'");
    return result;
}

// ---- The huge pair ----

// The bytes at `offset`, or an empty vector.
std::vector<uint8_t> bytes_at(const std::string& path, uint64_t offset, size_t count) {
    std::vector<uint8_t> bytes(count);
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return {};
    const bool read = fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 &&
                      std::fread(bytes.data(), 1, count, file) == count;
    std::fclose(file);
    return read ? bytes : std::vector<uint8_t>{};
}

// Checks `samples` pixels spread over the output of a plain bottom-up pair: red where the source
// is red, the target's pixel elsewhere, and the header and size as the target's.
bool sampled_check(const Pair& pair, const std::string& output, int samples) {
    const uint64_t bytes_per_pixel = static_cast<uint64_t>(pair.depth) / 8;
    const uint64_t stride = (static_cast<uint64_t>(pair.depth) * pair.width + 31) / 32 * 4;
    if (bytes_at(output, 0, 54) != bytes_at(pair.target, 0, 54))
        return false;
    struct stat out_status {};
    struct stat target_status {};
    if (stat(output.c_str(), &out_status) != 0 || stat(pair.target.c_str(), &target_status) != 0 ||
        out_status.st_size != target_status.st_size)
        return false;
    uint64_t state = 12345;
    int painted = 0;
    for (int i = 0; i < samples; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const uint64_t x = (state >> 33) % pair.width;
        const uint64_t y = (state >> 13) % pair.height;
        const uint64_t at = 54 + y * stride + x * bytes_per_pixel;
        const auto source = bytes_at(pair.source, at, bytes_per_pixel);
        auto expected = bytes_at(pair.target, at, bytes_per_pixel);
        if (source.empty() || expected.empty())
            return false;
        if (source[0] == 0 && source[1] == 0 && source[2] == 255) {
            expected[0] = 0;
            expected[1] = 0;
            expected[2] = 255;
            ++painted;
        }
        if (bytes_at(output, at, bytes_per_pixel) != expected)
            return false;
    }
    std::printf("%-22s %5d %9.2f   sampled check: %d pixels, %d of them painted, all right\n", "",
                pair.depth, pair.megapixels, samples, painted);
    return painted > 0;
}

bool huge(const Tool& limit, const Tool& transfer, const Pair& pair) {
    std::vector<Row> rows;
    bool all_ok = true;
    for (const Tool* tool : {&limit, &transfer}) {
        const std::string output = pair.stem + "_out_" + tool->name + ".bmp";
        std::remove(output.c_str());
        const Measurement measured =
            run(tool->command(*tool, pair.source, pair.target, output), Placement::unpinned);
        all_ok = all_ok && measured.ok;
        rows.push_back(
            {tool->name, measured.seconds, measured.peak_kilobytes, measured.minor_faults});
        if (tool == &transfer)
            all_ok = all_ok && sampled_check(pair, output, 2000);
        std::remove(output.c_str());
    }
    print_rows(rows, pair);
    return all_ok;
}

// ---- Charts ----

// Time and peak memory against size, both on log scales, one line a tool and depth, as SVG.
void write_chart(const std::string& path, const char* title, const char* unit,
                 double Figure::*value) {
    if (figures.empty())
        return;
    constexpr double width = 720;
    constexpr double height = 420;
    constexpr double left = 70;
    constexpr double right = 190;
    constexpr double top = 40;
    constexpr double bottom = 50;
    double low_x = 1e300, high_x = 0, low_y = 1e300, high_y = 0;
    for (const Figure& figure : figures) {
        low_x = std::min(low_x, figure.megapixels);
        high_x = std::max(high_x, figure.megapixels);
        low_y = std::min(low_y, figure.*value);
        high_y = std::max(high_y, figure.*value);
    }
    const double x0 = std::floor(std::log10(low_x));
    const double x1 = std::max(x0 + 1, std::ceil(std::log10(high_x)));
    const double y0 = std::floor(std::log10(std::max(low_y, 1e-6)));
    const double y1 = std::max(y0 + 1, std::ceil(std::log10(high_y)));
    const auto px = [&](double v) {
        return left + (std::log10(v) - x0) / (x1 - x0) * (width - left - right);
    };
    const auto py = [&](double v) {
        return height - bottom -
               (std::log10(std::max(v, 1e-6)) - y0) / (y1 - y0) * (height - top - bottom);
    };
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        return;
    std::fprintf(file,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                 "font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%%\" "
                 "height=\"100%%\" fill=\"white\"/>\n<text x=\"%.0f\" y=\"22\" "
                 "font-size=\"15\">%s</text>\n",
                 width, height, left, title);
    for (int e = static_cast<int>(x0); e <= static_cast<int>(x1); ++e)
        std::fprintf(file,
                     "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                     "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g</text>\n",
                     px(std::pow(10, e)), top, px(std::pow(10, e)), height - bottom,
                     px(std::pow(10, e)), height - bottom + 16, std::pow(10, e));
    for (int e = static_cast<int>(y0); e <= static_cast<int>(y1); ++e)
        std::fprintf(file,
                     "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                     "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n",
                     left, py(std::pow(10, e)), width - right, py(std::pow(10, e)), left - 6,
                     py(std::pow(10, e)) + 4, std::pow(10, e));
    std::fprintf(file,
                 "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">megapixels</text>\n"
                 "<text x=\"16\" y=\"%.1f\" transform=\"rotate(-90 16 %.1f)\" "
                 "text-anchor=\"middle\">%s</text>\n",
                 (left + width - right) / 2, height - 12, (top + height - bottom) / 2,
                 (top + height - bottom) / 2, unit);
    static const char* colours[] = {"#d62728", "#1f77b4", "#2ca02c", "#9467bd",
                                    "#8c564b", "#ff7f0e", "#7f7f7f", "#17becf"};
    std::vector<std::string> names;
    for (const Figure& figure : figures)
        if (std::find(names.begin(), names.end(), figure.tool) == names.end())
            names.push_back(figure.tool);
    int legend = 0;
    for (size_t n = 0; n < names.size(); ++n)
        for (const int depth : {24, 32}) {
            std::string points;
            std::string markers;
            const char* colour = colours[n % std::size(colours)];
            for (const Figure& figure : figures)
                if (figure.tool == names[n] && figure.depth == depth) {
                    char point[160];
                    std::snprintf(point, sizeof point, "%.1f,%.1f ", px(figure.megapixels),
                                  py(figure.*value));
                    points += point;
                    std::snprintf(point, sizeof point,
                                  "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\"/>",
                                  px(figure.megapixels), py(figure.*value), colour);
                    markers += point;
                }
            if (points.empty())
                continue;
            std::fprintf(file, "%s\n", markers.c_str());
            const char* dash = depth == 32 ? " stroke-dasharray=\"5,3\"" : "";
            std::fprintf(file,
                         "<polyline points=\"%s\" fill=\"none\" stroke=\"%s\" "
                         "stroke-width=\"2\"%s/>\n",
                         points.c_str(), colour, dash);
            const double ly = top + 14 + 18 * legend++;
            std::fprintf(file,
                         "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                         "stroke-width=\"2\"%s/><text x=\"%.1f\" y=\"%.1f\">%s, %d-bit</text>\n",
                         width - right + 10, ly, width - right + 34, ly, colour, dash,
                         width - right + 40, ly + 4, names[n].c_str(), depth);
        }
    std::fprintf(file, "</svg>\n");
    std::fclose(file);
}

} // namespace

const char usage[] =
    "Usage: run_bench [--sizes 1,16,100] [--reps 5] [--dir DIRECTORY] [--only TOOL,...]\n"
    "                 [--protocols warm,existing,narrow,cold,batch,huge] [--pause SECONDS]\n"
    "                 [--rounds N] [--cold-sizes 100] [--batches 1:300,16:45,100:15]\n"
    "                 [--narrow PIXELS] [--huge-gib 3] [--charts DIRECTORY]";

int main(int argc, char** argv) {
    std::vector<double> sizes = {1, 16, 100};
    std::vector<double> cold_sizes = {100};
    int repetitions = 5;
    int rounds = 3;
    double pause = 12;
    std::string directory = "bench-data";
    std::string only; // comma-separated tool names, or all
    std::string protocols = ",warm,existing,narrow,cold,batch,huge,";
    std::vector<std::pair<double, int>> batches = {{1.0, 300}, {16.0, 45}, {100.0, 15}};
    double huge_gib = 3;
    std::string charts;
    double narrow_pixels = 4e6;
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
        } else if (option == "--huge-gib" && value != nullptr) {
            huge_gib = std::max(0.001, std::strtod(value, nullptr));
        } else if (option == "--charts" && value != nullptr) {
            charts = value;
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
        } else if (option == "--narrow" && value != nullptr) {
            narrow_pixels = std::strtod(value, nullptr);
        } else {
            // Asked for, the usage is the output; after a wrong option, it is the error.
            const bool asked = option == "--help" || option == "-h";
            std::fprintf(asked ? stdout : stderr, "%s\n", usage);
            return asked ? 0 : 1;
        }
    }
    mkdir(directory.c_str(), 0755);
    const auto wants = [&](const char* protocol) {
        return protocols.find("," + std::string(protocol) + ",") != std::string::npos;
    };

    std::vector<Tool> tools = {{"limit", limit_command, ""},
                               {"floor", floor_command, FLOOR_PROGRAM},
                               {"colour-transfer", transfer_command, COLOUR_TRANSFER_PROGRAM},
                               {"record road", transfer_command, RECORD_ROAD_PROGRAM}};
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

    // The limit, the floor and colour-transfer are always run: the ratios are to them.
    if (!only.empty())
        tools.erase(std::remove_if(tools.begin() + 3, tools.end(),
                                   [&](const Tool& tool) {
                                       return only.find("," + tool.name + ",") == std::string::npos;
                                   }),
                    tools.end());

    bool all_ok = true;
    if (wants("warm")) {
        print_header("warm: as a user runs it (every CPU, default threads), page cache warm, "
                     "median of the repetitions");
        for (const double megapixels : sizes)
            for (const int depth : {24, 32}) {
                Pair pair;
                if (!write_pair(directory, megapixels, depth, &pair))
                    return 1;
                all_ok = warm(tools, pair, repetitions) && all_ok;
                remove_pair(pair);
            }
    }
    if (wants("existing")) {
        print_header("existing: the output an existing file, replaced and synced; median of the "
                     "repetitions");
        for (const double megapixels : cold_sizes)
            for (const int depth : {24, 32}) {
                Pair pair;
                if (!write_pair(directory, megapixels, depth, &pair))
                    return 1;
                all_ok = existing(tools[2], pair, repetitions) && all_ok;
                remove_pair(pair);
            }
    }
    if (wants("narrow")) {
        std::printf("\nnarrow: 24-bit source, 32-bit target, every CPU, median of the "
                    "repetitions\n");
        const auto pixels = static_cast<uint32_t>(std::max(8.0, narrow_pixels));
        for (const uint32_t width : {1u, 8u})
            all_ok =
                narrow(tools[0], tools[2], directory, width, pixels / width, repetitions) && all_ok;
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
        std::printf(
            "\nbatch: %d at a time, as xargs -P %d, each run a new file, median of 3; memory "
            "is the sum of %d runs' peaks\n%-22s %9s %6s %10s %14s\n",
            parallel, parallel, parallel, "tool", "megapix", "runs", "total s", "peak MB at once");
        for (const auto& [megapixels, count] : batches) {
            Pair pair;
            if (!write_pair(directory, megapixels, 24, &pair))
                return 1;
            for (const Tool& tool : tools) {
                // The record's road holds both images whole: 15 of them at 100 megapixels would
                // need most of the machine's memory.
                if (tool.name != "colour-transfer" && tool.name != "opencv" &&
                    !(tool.name == "record road" && megapixels <= 20))
                    continue;
                std::vector<double> seconds;
                std::vector<double> peaks;
                for (int round = 0; round < 3; ++round) {
                    const BatchResult result = batch(tool, pair, count, parallel);
                    seconds.push_back(result.seconds);
                    peaks.push_back(result.summed_peak_megabytes);
                }
                const bool ok = *std::min_element(seconds.begin(), seconds.end()) >= 0;
                all_ok = all_ok && ok;
                std::printf("%-22s %9.2f %6d %10.3f %14.1f\n", tool.name.c_str(), pair.megapixels,
                            count, ok ? median(seconds) : -1.0, median(peaks));
                std::fflush(stdout);
            }
            remove_pair(pair);
        }
    }
    if (wants("huge")) {
        print_header("huge: one run each, unpinned");
        Pair pair;
        // 3 bytes a pixel.
        if (!write_pair(directory, huge_gib * 1024 * 1024 * 1024 / 3 / 1e6, 24, &pair))
            return 1;
        all_ok = huge(tools[0], tools[2], pair) && all_ok;
        remove_pair(pair);
    }
    if (!charts.empty()) {
        write_chart(charts + "/bench-time.svg", "Warm run, new output: seconds against size",
                    "seconds (log)", &Figure::seconds);
        write_chart(charts + "/bench-memory.svg", "Warm run: peak resident memory against size",
                    "peak MB (log)", &Figure::peak_megabytes);
        std::printf("charts written to %s/bench-time.svg and bench-memory.svg\n", charts.c_str());
    }
    for (const std::string& note : notes)
        std::printf("%s\n", note.c_str());
    return all_ok ? 0 : 1;
}
