// protocols.h - the ways the benchmark runs the tools, driven from one table.
#pragma once

#include "report.h"
#include "tools.h"

#include <string>
#include <utility>
#include <vector>

// The options of a run (run_bench --help).
struct Settings {
    std::vector<double> sizes = {1, 16, 100};
    // The warm protocol's pairs: the percent of the source's pixels that match.
    std::vector<double> densities = {0, 0.1, 24, 100};
    std::vector<double> cold_sizes = {100};
    int repetitions = 5;
    int rounds = 3;
    double pause = 12;
    std::string directory = "bench-data";
    std::vector<std::pair<double, int>> batches = {{1.0, 300}, {16.0, 45}, {100.0, 15}};
    double narrow_pixels = 4e6;
    double filesystem_megapixels = 100;
    double huge_gib = 3;
    int startup_runs = 300;
    // The run-length protocol's shapes, 20,000 x 20,000 and 400,000 x 3,000, each side scaled.
    double run_length_scale = 1;
};

// A protocol prints its tables and adds its figures for the charts; false where a tool that
// must run failed, or a peer's output differed.
struct Protocol {
    const char* name;
    bool (*run)(const Settings& settings, const std::vector<Tool>& tools,
                std::vector<Figure>* figures);
};

// warm, existing, narrow, palette, run-length, filesystems, cold, batch, huge, startup, paint, in
// the order they run.
extern const Protocol all_protocols[11];

bool run_warm(const Settings& settings, const std::vector<Tool>& tools,
              std::vector<Figure>* figures);
bool run_existing(const Settings& settings, const std::vector<Tool>& tools,
                  std::vector<Figure>* figures);
bool run_narrow(const Settings& settings, const std::vector<Tool>& tools,
                std::vector<Figure>* figures);
bool run_huge(const Settings& settings, const std::vector<Tool>& tools,
              std::vector<Figure>* figures);
bool run_palette(const Settings& settings, const std::vector<Tool>& tools,
                 std::vector<Figure>* figures);
bool run_run_length(const Settings& settings, const std::vector<Tool>& tools,
                    std::vector<Figure>* figures);
bool run_filesystems(const Settings& settings, const std::vector<Tool>& tools,
                     std::vector<Figure>* figures);
bool run_cold(const Settings& settings, const std::vector<Tool>& tools,
              std::vector<Figure>* figures);
bool run_batch(const Settings& settings, const std::vector<Tool>& tools,
               std::vector<Figure>* figures);
bool run_startup(const Settings& settings, const std::vector<Tool>& tools,
                 std::vector<Figure>* figures);
bool run_paint(const Settings& settings, const std::vector<Tool>& tools,
               std::vector<Figure>* figures);
