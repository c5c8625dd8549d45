// charts.h - the benchmark's figures drawn as SVG charts for the README.
#pragma once

#include "report.h"

#include <string>
#include <vector>

// One figure's value against size, both on log scales, one line a tool and depth: false, with
// errno, where the file could not be written. No figures, no chart.
bool write_chart(const std::string& path, const char* title, const char* unit,
                 const std::vector<Figure>& figures, double Figure::*value);
