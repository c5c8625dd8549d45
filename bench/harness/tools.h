// tools.h - the commands the benchmark compares: the limit, the floor, the overlap floor (Linux),
// colour-transfer, the record's road and the peers a user would reach for, looked up by name.
#pragma once

#include <string>
#include <vector>

struct Tool {
    std::string name;
    std::vector<std::string> (*command)(const Tool&, const std::string&, const std::string&,
                                        const std::string&);
    std::string program;
};

// Every tool found here; a note for each peer that is missing. `only` (",name,name,") keeps the
// named peers alone; the limit, the floors and colour-transfer are always kept: the ratios are to
// them.
std::vector<Tool> find_tools(const std::string& only, std::vector<std::string>* notes);

// The tool of that name; null where it was not found.
const Tool* find_tool(const std::vector<Tool>& tools, const std::string& name);

// The limit for an output that exists: cp to a temporary file, sync and rename.
Tool replace_limit();

// Tools whose output is not painted (the target's bytes, or for the overlap floor any bytes of
// its size): their pixels are not compared.
bool copies_only(const std::string& name);
