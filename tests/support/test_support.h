// The tests' helpers, each concern in a header of its own under support/: the BMP writer and its
// model, files and scratch folders, running the command as a process, the pair of files most
// tests paint, a reader that leaves, and the fixtures of the system. A test includes this one.
#pragma once

#include "bmp_model.h"
#include "build_kind.h"
#include "file_pair.h"
#include "files.h"
#include "leaving_reader.h"
#include "processes.h"
#include "system_fixtures.h"

#include <gtest/gtest.h>
