// one_writer.h - a run's pieces read and painted on several threads and written by one, in
// offset order, through a queue of a few slots (run_in_order, base/threads.h): where one writer
// of a file costs less than several (write_plan.cpp's choose_one_writer).
#pragma once

#include "output/output_file.h"
#include "transfer/bands.h"
#include "transfer/state.h"
#include "transfer/write_plan.h"

// The makers' buffers (the source's rows, the original and the marks) and the slots' (a painted
// piece and its changed blocks).
struct OneWriterBuffers {
    BufferPool makers;
    BufferPool slots;
};

// The buffers for policy.bands threads: one of them writes, the others make. False where not
// even one maker's and one slot's can be had.
bool fill_one_writer_buffers(OneWriterBuffers* buffers, const Transfer& transfer,
                             const WritePolicy& policy);
void empty_one_writer_buffers(OneWriterBuffers* buffers);

// Reads, paints and writes every piece: the calling thread writes them in order, the others
// make them. Returns the first failure, with its reason in errno.
BitmapStatus write_pieces_with_one_writer(const Transfer& transfer, const OutputFile& output,
                                          const WritePolicy& policy,
                                          const OneWriterBuffers& buffers);
