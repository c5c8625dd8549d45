// write_plan.h - what a run does with its output, decided from the output before a byte is
// written: which input the output is, how painted bytes are written, whether unpainted bytes go
// through a kernel copy, how many bands, and the space an overwrite of a sparse file reserves.
#pragma once

#include "output/output_file.h"
#include "transfer/bands.h"
#include "transfer/piece_writes.h"
#include "transfer/state.h"

#include <cstdint>

struct WritePolicy {
    // The output is the target's own file, overwritten: its bytes are there already.
    bool onto_target = false;
    // The output is the source's own file, overwritten: the source is read into the mask first.
    bool onto_source = false;
    PaintedBytes painted_bytes = PaintedBytes::all;
    // A piece's bytes around its painted rows are left where they lie, rather than rewritten.
    bool narrow_to_painted_rows = false;
    uint64_t array_start = 0; // where the pieces begin: the bytes before are the header's
    uint32_t bands = 1;       // the pieces' bands side by side
    uint32_t mask_bands = 1;  // the bands that read the source into the mask
};

// Chooses the run's policy for `output`, and sets transfer->copies_in_kernel, which the pieces
// read.
WritePolicy choose_policy(Transfer* transfer, const OutputFile& output);

// Overwriting a sparse file, reserves the space the overwrite needs before a byte changes.
BitmapStatus reserve_for_overwrite(const Transfer& transfer, const OutputFile& output,
                                   bool onto_target, const BandBuffers& buffers);
