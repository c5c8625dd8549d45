// charts.h - the benchmark's figures drawn as SVG charts for doc/performance.md.
#pragma once

#include "report.h"

#include <string>
#include <vector>

// One chart for each size of the figures that name a pair, DIRECTORY/bench-<size>mp.svg: the
// seconds of colour-transfer, the limit (cat + cp), OpenCV and Pillow, a row for each pair, on a
// log scale from the least figure to the greatest. The paths written are added to `written`;
// false, with errno, where one could not be written.
bool write_charts(const std::string& directory, const std::vector<Figure>& figures,
                  std::vector<std::string>* written);

// Figures recorded earlier, to draw their charts again: a line each of tool, pair, megapixels and
// seconds, separated by tabs; lines that begin with # are comments. False, with errno, where the
// file cannot be read or a line is not such a figure.
bool read_figures(const std::string& path, std::vector<Figure>* figures);
