// The tests' helpers, each concern in a header of its own under support/: the BMP writer and its
// model, files and scratch folders, running the command as a process, the pair of files most
// tests paint, a reader that leaves, and the fixtures of the system. A test includes this one.
#pragma once

#include "support/bmp_model.h"
#include "support/build_kind.h"
#include "support/file_pair.h"
#include "support/files.h"
#include "support/leaving_reader.h"
#include "support/processes.h"
#include "support/system_fixtures.h"

#include <gtest/gtest.h>
