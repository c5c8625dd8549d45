// The commands the benchmark compares, and where their programs are.
#include "tools.h"

#include "process.h"

#include <algorithm>
#include <cstring>

namespace {

// Builds the list of commands to compare and turns each one into an argument vector. A Tool pairs
// a name with a builder function, and callers pass the tool back into its own builder, so one
// builder can serve several programs through tool.program. find_tools starts from fixed entries,
// probes for the peers and filters by name last. The names are keys: find_tool, copies_only and
// always_run all compare them exactly, so a renamed entry must change in each place.
std::vector<std::string> transfer_command(const Tool& tool, const std::string& source,
                                          const std::string& target, const std::string& output) {
    // The last three arguments are red, green and blue in decimal: the pure red that make_pair
    // puts in the source.
    return {tool.program, source, target, output, "255", "0", "0"};
}

std::vector<std::string> pillow_command(const Tool& tool, const std::string& source,
                                        const std::string& target, const std::string& output) {
    return {tool.program, PILLOW_SCRIPT, source, target, output, "255", "0", "0"};
}

std::vector<std::string> floor_command(const Tool& tool, const std::string& source,
                                       const std::string& target, const std::string& output) {
    // The floor programs paint nothing and exit with a usage error unless they get exactly three
    // arguments, so no colour is passed.
    return {tool.program, source, target, output};
}

// What reading the source and copying the target cost, with the shell's own tools.
std::vector<std::string> limit_command(const Tool&, const std::string& source,
                                       const std::string& target, const std::string& output) {
    // The second "sh" becomes $0, which makes the source $1, the target $2 and the output $3.
    // Passing paths as quoted parameters keeps spaces in them intact.
    return {"sh", "-c", "cat \"$1\" >/dev/null && cp \"$2\" \"$3\"", "sh", source, target, output};
}

// The same for an output that exists: cp to a temporary file, sync and rename, as a replacement
// that survives a power cut is made.
std::vector<std::string> limit_replace_command(const Tool&, const std::string& source,
                                               const std::string& target,
                                               const std::string& output) {
    // The temporary file sits beside the output, so mv is a rename within one directory; sync
    // comes first so that the data is on disk before the name points to it.
    return {
        "sh",
        "-c",
        "cat \"$1\" >/dev/null && cp \"$2\" \"$3.tmp\" && sync \"$3.tmp\" && mv \"$3.tmp\" \"$3\"",
        "sh",
        source,
        target,
        output};
}

// Paints the colour itself through a mask of the source's exact matches, keeping the target's
// alpha: ImageMagick would otherwise blend by the source's fourth byte.
std::vector<std::string> magick_command(const Tool& tool, const std::string& source,
                                        const std::string& target, const std::string& output) {
    // Three images are composited: the target, a solid red clone of it, and the mask. The mask's
    // order matters: everything but red turns black first, then red turns white. The other way
    // round, the white pixels would be blackened too.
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

// The output is searched for the name because an unrelated program may also be called convert; the
// pipeline's status is grep's.
std::string find_imagemagick() {
    for (const char* program : {"magick", "/usr/bin/convert", "convert"})
        if (command_works(std::string(program) + " -version | grep -q ImageMagick"))
            return program;
    return "";
}

// The ratios are to these.
bool always_run(const std::string& name) {
    return copies_only(name) || name == "colour-transfer";
}

} // namespace

std::vector<Tool> find_tools(const std::string& only, std::vector<std::string>* notes) {
    std::vector<Tool> tools = {
        {"limit", limit_command, ""},
        {"floor", floor_command, FLOOR_PROGRAM},
#if defined(__linux__)
        {"overlap floor", floor_command, OVERLAP_FLOOR_PROGRAM},
#endif
        {"colour-transfer", transfer_command, COLOUR_TRANSFER_PROGRAM},
        {"record road", transfer_command, RECORD_ROAD_PROGRAM}
    };
    if (std::strlen(OPENCV_PROGRAM) != 0)
        tools.push_back({"opencv", transfer_command, OPENCV_PROGRAM});
    else
        notes->push_back(
            "opencv skipped: not built (apt-get install libopencv-dev, then configure again)");
    if (const std::string magick = find_imagemagick(); !magick.empty())
        tools.push_back({"imagemagick", magick_command, magick});
    else
        notes->push_back("imagemagick skipped: not installed (apt-get install imagemagick)");
    if (const std::string python = find_python_with_pillow(); !python.empty())
        tools.push_back({"pillow+numpy", pillow_command, python});
    else
        notes->push_back(
            "pillow+numpy skipped: not installed (apt-get install python3-pil python3-numpy)");

    // Filtering comes after probing, so a missing peer is noted even when `only` does not name it.
    if (!only.empty())
        tools.erase(std::remove_if(tools.begin(), tools.end(),
                                   [&](const Tool& tool) {
                                       // The commas on both sides force whole-name matches:
                                       // ",road," does not keep "record road".
                                       return !always_run(tool.name) &&
                                              only.find("," + tool.name + ",") == std::string::npos;
                                   }),
                    tools.end());
    return tools;
}

// The pointer refers into `tools`, so it is valid only while that vector lives unchanged.
const Tool* find_tool(const std::vector<Tool>& tools, const std::string& name) {
    for (const Tool& tool : tools)
        if (tool.name == name)
            return &tool;
    return nullptr;
}

Tool replace_limit() {
    return {"limit (cp, sync, mv)", limit_replace_command, ""};
}

bool copies_only(const std::string& name) {
    return name == "floor" || name == "overlap floor" || name == "limit";
}
