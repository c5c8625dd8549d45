// SVG charts of the benchmark's figures: for each size, the seconds of each tool on each pair, a
// dot a tool on a row a pair, on a log scale that ends where the figures end.
#include "charts.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The tools that the charts show, each in its own colour, by the name a user knows them by.
struct ChartedTool {
    // Compared with Figure::tool by content; the label is what the legend draws.
    const char* tool;
    const char* label;
    const char* colour;
};
// The order here is the legend's order. A tool without an entry is left out of the charts by
// write_charts.
constexpr ChartedTool charted_tools[] = {
    {"colour-transfer", "colour-transfer", "#d62728"},
    {"limit", "cat + cp", "#7f7f7f"},
    {"opencv", "OpenCV", "#1f77b4"},
    {"pillow+numpy", "Pillow", "#2ca02c"},
};

// Null for a tool that has no entry, which write_charts uses as its filter. The pointer is into
// the constant table, so it stays valid.
const ChartedTool* charted(const std::string& tool) {
    for (const ChartedTool& entry : charted_tools)
        if (tool == entry.tool)
            return &entry;
    return nullptr;
}

// A pair's size as its file name and title give it: two significant digits (1, 16, 100).
double nominal_size(double megapixels) {
    // The scale is the place value of the second digit: 16.2 gives 1 and so 16, and 104.9 gives 10
    // and so 100. The logarithm needs a size above 0.
    const double scale = std::pow(10, std::floor(std::log10(megapixels)) - 1);
    return std::round(megapixels / scale) * scale;
}

// The ticks of a log axis from low to high: 1, 2 and 5 times each power of ten between them.
std::vector<double> log_ticks(double low, double high) {
    std::vector<double> ticks;
    // From 0.03 to 0.4, e starts at -2 and the ticks are 0.05, 0.1 and 0.2; 1 is past the high end
    // and stops the loop. The slack of 0.1 % keeps a tick that rounding puts just outside an end.
    for (int e = static_cast<int>(std::floor(std::log10(low))); std::pow(10, e) <= high; ++e)
        for (const double step : {1.0, 2.0, 5.0}) {
            const double tick = step * std::pow(10, e);
            if (tick >= low * 0.999 && tick <= high * 1.001)
                ticks.push_back(tick);
        }
    return ticks;
}

// Needs at least one figure, seconds above 0 and tools that charted() knows; write_charts picks
// the figures by tool. Rows follow the order in which the pairs are first met.
bool write_size_chart(const std::string& path, double size, const std::vector<Figure>& figures) {
    std::vector<std::string> pairs;
    double low = 1e300, high = 0;
    for (const Figure& figure : figures) {
        if (std::find(pairs.begin(), pairs.end(), figure.pair) == pairs.end())
            pairs.push_back(figure.pair);
        low = std::min(low, figure.seconds);
        high = std::max(high, figure.seconds);
    }
    // With a single value the log range would be 0 and px would divide by it. A decade is added
    // above, which puts the dot at the left edge.
    if (high <= low)
        high = low * 10;
    constexpr double width = 720;
    constexpr double left = 150;
    constexpr double right = 30;
    constexpr double top = 64;
    constexpr double row_height = 34;
    const double bottom = top + row_height * static_cast<double>(pairs.size());
    const double height = bottom + 50;
    // Maps low to x = 150 and high to x = 690. With low 0.1 and high 10, 1 second is half the log
    // range: 150 + 0.5 * 540 = 420.
    const auto px = [&](double seconds) {
        return left + (std::log10(seconds) - std::log10(low)) /
                          (std::log10(high) - std::log10(low)) * (width - left - right);
    };
    // The middle of the row: row 0 is at 64 + 17 = 81.
    const auto row_y = [&](size_t row) {
        return top + row_height * (static_cast<double>(row) + 0.5);
    };
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    std::fprintf(file,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                 "font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%%\" "
                 "height=\"100%%\" fill=\"white\"/>\n<text x=\"%.0f\" y=\"22\" "
                 "font-size=\"15\">%g megapixels, a new output: seconds (log scale)</text>\n",
                 width, height, left, size);
    double legend_x = left;
    for (const ChartedTool& tool : charted_tools) {
        std::fprintf(file,
                     "<circle cx=\"%.1f\" cy=\"42\" r=\"5\" fill=\"%s\"/><text x=\"%.1f\" "
                     "y=\"46\">%s</text>\n",
                     legend_x + 5, tool.colour, legend_x + 14, tool.label);
        // The text's width is estimated at 7 units a character, since nothing here measures it:
        // "cat + cp" advances by 30 + 56 = 86.
        legend_x += 30 + 7.0 * static_cast<double>(std::strlen(tool.label));
    }
    for (const double tick : log_ticks(low, high))
        std::fprintf(file,
                     "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                     "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g</text>\n",
                     px(tick), top, px(tick), bottom, px(tick), bottom + 16, tick);
    std::fprintf(file,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#555\"/>\n"
                 "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">seconds</text>\n",
                 left, bottom, width - right, bottom, (left + width - right) / 2, bottom + 36);
    // SVG paints in document order, so each row's line is written before its dots and lies under
    // them.
    for (size_t row = 0; row < pairs.size(); ++row) {
        std::fprintf(file,
                     "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#eee\"/>"
                     "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n",
                     left, row_y(row), width - right, row_y(row), left - 10, row_y(row) + 4,
                     pairs[row].c_str());
        // charted() cannot return null here, because write_charts passes on just the figures whose
        // tool it found.
        for (const Figure& figure : figures)
            if (figure.pair == pairs[row])
                std::fprintf(file, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"5\" fill=\"%s\"/>\n",
                             px(figure.seconds), row_y(row), charted(figure.tool)->colour);
    }
    std::fprintf(file, "</svg>\n");
    // The error flag must be read before fclose ends the stream. fclose flushes what is still
    // buffered, so its result counts too, and it comes first in the condition so that the file is
    // closed either way.
    const bool written = std::ferror(file) == 0;
    return std::fclose(file) == 0 && written;
}

} // namespace

bool write_charts(const std::string& directory, const std::vector<Figure>& figures,
                  std::vector<std::string>* written) {
    std::vector<double> sizes;
    // Collects the distinct nominal sizes in the order met. Figures with no pair or an uncharted
    // tool are passed over, and if none remain the result is true with no file written.
    for (const Figure& figure : figures)
        if (!figure.pair.empty() && charted(figure.tool) != nullptr &&
            std::find(sizes.begin(), sizes.end(), nominal_size(figure.megapixels)) == sizes.end())
            sizes.push_back(nominal_size(figure.megapixels));
    for (const double size : sizes) {
        std::vector<Figure> of_size;
        for (const Figure& figure : figures)
            if (!figure.pair.empty() && charted(figure.tool) != nullptr &&
                nominal_size(figure.megapixels) == size)
                of_size.push_back(figure);
        char name[64];
        std::snprintf(name, sizeof name, "/bench-%gmp.svg", size);
        // The first failure ends the work; charts written before it stay on disk and in `written`.
        if (!write_size_chart(directory + name, size, of_size))
            return false;
        written->push_back(directory + name);
    }
    return true;
}

// Figures are appended as lines are read, so those before a bad line remain in the vector when
// this returns false.
bool read_figures(const std::string& path, std::vector<Figure>* figures) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return false;
    char line[512];
    bool well_formed = true;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (line[0] == '#' || line[0] == '\n')
            continue;
        // tool, pair, megapixels, seconds: separated by tabs.
        char* fields[4] = {};
        char* rest = line;
        // Cuts the line in place, and unlike strtok keeps empty fields, so an empty pair does not
        // shift the numbers. Once no separator is left, rest is null and the remaining fields stay
        // null. Columns after the fourth are ignored.
        for (char*& field : fields) {
            field = rest;
            rest = rest != nullptr ? std::strpbrk(rest, "\t\n") : nullptr;
            if (rest != nullptr)
                *rest++ = '\0';
        }
        char* end = nullptr;
        const double megapixels = fields[2] != nullptr ? std::strtod(fields[2], &end) : 0;
        const double seconds = fields[3] != nullptr ? std::strtod(fields[3], nullptr) : 0;
        // end == fields[2] means strtod found no number. Zero and negative values are refused
        // because the charts take logarithms of both numbers.
        if (fields[3] == nullptr || end == fields[2] || megapixels <= 0 || seconds <= 0) {
            well_formed = false;
            errno = EINVAL;
            break;
        }
        // Filled by position, so this depends on the order of Figure's members; the zeros stand
        // for the two that the file does not record.
        figures->push_back({fields[0], 0, megapixels, seconds, 0, fields[1]});
    }
    // fgets returns null both at the end of the file and on an error; ferror tells them apart.
    const bool read = std::ferror(file) == 0;
    std::fclose(file);
    return read && well_formed;
}
