// A source and a target written for a test, and the output that a correct run writes.
#pragma once

#include "bmp_model.h"
#include "files.h"

#include <string>
#include <vector>

// A source and a target in a scratch folder that others may enter (by default a 300 x 200
// 24-bit source and a 32-bit target), and the output that a correct run with the colour red
// writes.
struct FilePair {
    ScratchDirectory directory;
    BmpImage source;
    BmpImage target;
    Bytes expected;
    std::string source_path = directory.file("s.bmp");
    std::string target_path = directory.file("t.bmp");

    explicit FilePair(const BmpSpec& source_spec = bmp_spec(300, 200, 24, 1),
                      const BmpSpec& target_spec = bmp_spec(300, 200, 32, 2));
    // The tool's arguments for painting red into `output`.
    std::vector<std::string> arguments(const std::string& output) const;
    // Both inputs hold their bytes as written, and the folder holds nothing else.
    bool untouched() const;
};
