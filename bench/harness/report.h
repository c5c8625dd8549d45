// report.h - the figures of a run and how they are printed.
#pragma once

#include "pairs.h"

#include <string>
#include <vector>

// The middle value, or the mean of the two middle ones; 0 for none.
double median(std::vector<double> values);

// One line of a table: a tool's median figures on one pair.
struct Row {
    std::string name;
    double seconds = 0;
    double peak_kilobytes = 0;
    double minor_faults = 0;
};

// One figure for the charts: a tool's median on one pair, which `pair` names in the charts
// ("24-bit", "8-bit palette"); empty where the figure is charted nowhere.
struct Figure {
    std::string tool;
    int depth;
    double megapixels;
    double seconds;
    double peak_megabytes;
    std::string pair;
};

void print_header(const char* title);
// The rows of one pair, with their ratios to the limit, the floor, the overlap floor and OpenCV
// where present.
void print_rows(const std::vector<Row>& rows, const Pair& pair);
