// SVG charts of the benchmark's figures: time and peak memory against size.
#include "charts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

// Scans the figures once for the range of both axes, then writes the SVG front to back: title,
// grid, axis labels, then a line with markers and a legend entry for each tool and depth that has
// figures. The member pointer picks which double of a Figure is plotted, so one routine serves
// different quantities. The decade bounds must be known before px and py, since both scale by
// them. Points are joined in the order the figures come in; nothing sorts them by size.
bool write_chart(const std::string& path, const char* title, const char* unit,
                 const std::vector<Figure>& figures, double Figure::*value) {
    // Without figures the bounds below would keep their starting values, and the logarithm of 0 is
    // minus infinity.
    if (figures.empty())
        return true;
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
    // The axes start and end on whole powers of ten: sizes from 3 to 40 give x0 = 0 and x1 = 2, an
    // axis from 1 to 100.
    const double x0 = std::floor(std::log10(low_x));
    // At least one decade: if every size were 10, both bounds would be 1 and px would divide by
    // zero.
    const double x1 = std::max(x0 + 1, std::ceil(std::log10(high_x)));
    const double y0 = std::floor(std::log10(std::max(low_y, 1e-6)));
    const double y1 = std::max(y0 + 1, std::ceil(std::log10(high_y)));
    // The plot is 720 - 70 - 190 = 460 wide, so on an axis from 1 to 100 the value 10 lands at 70
    // + 0.5 * 460 = 300.
    const auto px = [&](double v) {
        return left + (std::log10(v) - x0) / (x1 - x0) * (width - left - right);
    };
    // SVG's y grows downwards, hence the subtraction: y0 maps to 370 and y1 to 40. The clamp
    // matches the one in y0 and keeps a zero value off log10.
    const auto py = [&](double v) {
        return height - bottom -
               (std::log10(std::max(v, 1e-6)) - y0) / (y1 - y0) * (height - top - bottom);
    };
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    std::fprintf(file,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                 "font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%%\" "
                 "height=\"100%%\" fill=\"white\"/>\n<text x=\"%.0f\" y=\"22\" "
                 "font-size=\"15\">%s</text>\n",
                 width, height, left, title);
    // Both ends are included, so the plot's edges get a grid line and a label too.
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
    // Kept in order of first appearance, which fixes each tool's colour and legend place.
    std::vector<std::string> names;
    for (const Figure& figure : figures)
        if (std::find(names.begin(), names.end(), figure.tool) == names.end())
            names.push_back(figure.tool);
    int legend = 0;
    for (size_t n = 0; n < names.size(); ++n)
        for (const int depth : {24, 32}) {
            std::string points;
            std::string markers;
            // Both depths of a tool share its colour and differ by the dash; a ninth tool starts
            // the colours again.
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
            // Skipped before the legend row is taken, so a combination without figures leaves no
            // gap.
            if (points.empty())
                continue;
            std::fprintf(file, "%s\n", markers.c_str());
            const char* dash = depth == 32 ? " stroke-dasharray=\"5,3\"" : "";
            std::fprintf(file,
                         "<polyline points=\"%s\" fill=\"none\" stroke=\"%s\" "
                         "stroke-width=\"2\"%s/>\n",
                         points.c_str(), colour, dash);
            // Rows are 18 apart: the first at 54, the second at 72.
            const double ly = top + 14 + 18 * legend++;
            std::fprintf(file,
                         "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                         "stroke-width=\"2\"%s/><text x=\"%.1f\" y=\"%.1f\">%s, %d-bit</text>\n",
                         width - right + 10, ly, width - right + 34, ly, colour, dash,
                         width - right + 40, ly + 4, names[n].c_str(), depth);
        }
    std::fprintf(file, "</svg>\n");
    // Asked before fclose, after which the stream is gone; fclose flushes what is still buffered,
    // so its own result counts as well.
    const bool written = std::ferror(file) == 0;
    return std::fclose(file) == 0 && written;
}
