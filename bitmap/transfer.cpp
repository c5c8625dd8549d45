// The streaming transfer: a source and a target read in pieces into small reused buffers, each
// piece painted where it lies in the target's layout and written to the output, so that memory
// stays the same whatever the size of the files.
//
// The output is the target's bytes, with the colour bits of each pixel whose source pixel (at the
// same picture position) has the colour set to that colour. A piece is a band of the target's
// stored rows, or a run of whole pixels of one row where a row is larger than a piece; the bytes
// around the pixel array (header, gap, trailing data) and the pieces without a match are copied
// as they are, in the kernel where it can. Source pixels are compared in the source's own layout
// and target pixels painted in the target's, under their colour masks, with no decoded copy.
//
// The output may be either input's own file:
// - a new file or a replacement is a different file, and the inputs stay readable through their
//   descriptors whatever happens to their names;
// - written in place over the target's own file, each piece is read before it is written, and
//   only painted pieces are written at all;
// - written in place over the source's own file, the source is read first, whole, into a mask of
//   one bit per pixel of the overlap, before any byte is written.
#include "bitmap.h"

#include "bands.h"
#include "codec.h"
#include "input_file.h"
#include "output_file.h"
#include "transfer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

// Large enough that system calls cost little beside the bytes they move, small enough that the
// buffers of a few threads stay in the caches.
constexpr uint64_t default_piece_size = uint64_t{1} << 20;
// A piece holds at least one pixel of either depth.
constexpr uint64_t min_piece_size = 4;
// A run that ends a row carries the row's fill, up to 3 bytes past its pixels.
constexpr uint64_t max_fill = 3;

std::atomic<uint64_t> piece_size_setting{0};

uint64_t piece_size() {
    const uint64_t chosen = piece_size_setting.load(std::memory_order_relaxed);
    return chosen != 0 ? chosen : default_piece_size;
}

// One input, with where its rows lie.
struct Image {
    InputFile file;
    Bitmap layout{};
    uint64_t stride = 0;
    uint32_t bytes_per_pixel = 0;

    uint64_t row_start(uint64_t stored) const { return layout.pixel_offset + stored * stride; }
};

BitmapStatus open_image(const char* path, Image* image) {
    if (const BitmapStatus status = open_bitmap_input(path, &image->file, &image->layout))
        return status;
    image->stride = row_stride(image->layout.bits_per_pixel, image->layout.width);
    image->bytes_per_pixel = image->layout.bits_per_pixel / 8;
    return BITMAP_OK;
}

// A piece of the target's pixel array: stored rows first_row .. end_row - 1, pixels
// first_pixel .. end_pixel - 1 of each.
struct Piece {
    uint64_t first_row;
    uint64_t end_row;
    uint64_t first_pixel;
    uint64_t end_pixel;
};

struct Transfer {
    Image source;
    Image target;
    uint64_t width = 0; // the overlap, in picture positions from the bottom-left corner
    uint64_t height = 0;
    bool paints = false; // a colour in range and an overlap
    PixelCode source_code{};
    PixelCode target_code{};

    uint64_t piece_bytes = 0;
    uint64_t rows_per_piece = 0; // whole rows a piece, or 0 where a row is cut in runs
    uint64_t pixels_per_run = 0; // where a row is cut
    uint64_t runs_per_row = 0;
    uint64_t piece_count = 0;
    uint64_t pixel_array_end = 0; // where the target's pixel array ends in its file

    // The source's matches, one bit a pixel of the overlap and a whole number of bytes a row, when
    // the source must be read before the output is written.
    uint8_t* bits = nullptr;
    uint64_t bits_row_bytes = 0;
};

Piece piece_at(const Transfer& transfer, uint64_t index) {
    const uint64_t rows = transfer.target.layout.height;
    const uint64_t width = transfer.target.layout.width;
    if (transfer.rows_per_piece != 0) {
        const uint64_t first = index * transfer.rows_per_piece;
        return {first, std::min(rows, first + transfer.rows_per_piece), 0, width};
    }
    const uint64_t row = index / transfer.runs_per_row;
    const uint64_t first = index % transfer.runs_per_row * transfer.pixels_per_run;
    return {row, row + 1, first, std::min(width, first + transfer.pixels_per_run)};
}

// The bytes of the target file a piece covers: its pixels, and the fill of each row it ends.
void piece_bytes(const Transfer& transfer, const Piece& piece, uint64_t* start, uint64_t* end) {
    const Image& target = transfer.target;
    *start = target.row_start(piece.first_row) + piece.first_pixel * target.bytes_per_pixel;
    *end = piece.end_pixel == target.layout.width
               ? target.row_start(piece.end_row)
               : target.row_start(piece.first_row) + piece.end_pixel * target.bytes_per_pixel;
    // The last row's fill may lie past the end of the file.
    *end = std::min(*end, transfer.pixel_array_end);
}

// What a piece may paint: the picture rows of the overlap among its rows, which are contiguous,
// and its pixels within the overlap.
struct Reach {
    uint64_t first_y = 0;
    uint64_t end_y = 0;
    uint64_t pixels = 0;
};

// The stored row of picture row y, and, the map being its own inverse, the picture row of a
// stored row.
uint64_t stored_row_of(const Bitmap& layout, uint64_t y) {
    return stored_row(&layout, static_cast<uint32_t>(y));
}

Reach reach_of(const Transfer& transfer, const Piece& piece) {
    Reach reach;
    if (!transfer.paints || piece.first_pixel >= transfer.width)
        return reach;
    const uint64_t a = stored_row_of(transfer.target.layout, piece.first_row);
    const uint64_t b = stored_row_of(transfer.target.layout, piece.end_row - 1);
    reach.first_y = std::min(a, b);
    reach.end_y = std::min(std::max(a, b) + 1, transfer.height);
    if (reach.first_y >= reach.end_y)
        return {};
    reach.pixels = std::min(piece.end_pixel, transfer.width) - piece.first_pixel;
    return reach;
}

// ---- Moving bytes ----

// Reads the target's bytes start .. end - 1 into `buffer`, and writes them.
BitmapStatus copy_through(const Transfer& transfer, const OutputTarget& output, uint8_t* buffer,
                          uint64_t start, uint64_t end) {
    while (start < end) {
        const uint64_t part = std::min(end - start, transfer.piece_bytes);
        if (!read_exactly(transfer.target.file.fd, buffer, part, start))
            return BITMAP_ERROR_READING_FILE;
        if (!output_write(&output, buffer, part, start))
            return BITMAP_ERROR_WRITING_FILE;
        start += part;
    }
    return BITMAP_OK;
}

// Copies the target's bytes start .. end - 1 to the same place in the output: in the kernel into
// a regular file, where it can, else through `buffer`. copy_file_range may copy less than asked,
// or nothing (across file systems, on some kernels); whatever it leaves is read and written here,
// and only a read that finds the end of the file is an error.
BitmapStatus copy_unpainted(const Transfer& transfer, const OutputTarget& output, uint8_t* buffer,
                            uint64_t start, uint64_t end) {
    if (output.kind == OutputKind::fresh || output.kind == OutputKind::existing) {
        while (start < end) {
            off_t from = static_cast<off_t>(start);
            off_t to = static_cast<off_t>(start);
            const size_t part = std::min<uint64_t>(end - start, SSIZE_MAX);
            const ssize_t copied =
                copy_file_range(transfer.target.file.fd, &from, output.fd, &to, part, 0);
            if (copied < 0 && errno == EINTR)
                continue;
            if (copied <= 0)
                break;
            start += static_cast<uint64_t>(copied);
        }
    }
    return copy_through(transfer, output, buffer, start, end);
}

bool any_bit_set(const uint8_t* bits, uint64_t first, uint64_t count) {
    uint64_t bit = first;
    const uint64_t end = first + count;
    for (; bit < end && bit % 8 != 0; ++bit)
        if ((bits[bit / 8] >> (bit % 8) & 1) != 0)
            return true;
    // Whole bytes at a time between the ends.
    for (; bit + 8 <= end; bit += 8)
        if (bits[bit / 8] != 0)
            return true;
    for (; bit < end; ++bit)
        if ((bits[bit / 8] >> (bit % 8) & 1) != 0)
            return true;
    return false;
}

// The two buffers of one thread: the target's piece and the source's rows for it.
struct Buffers {
    uint8_t* target = nullptr;
    uint8_t* source = nullptr;
};

// Writes one piece of the target's pixel array to the output.
BitmapStatus write_piece(const Transfer& transfer, const OutputTarget& output, bool skip_copies,
                         const Buffers& buffers, const Piece& piece) {
    const Image& source = transfer.source;
    const Image& target = transfer.target;
    uint64_t start = 0;
    uint64_t end = 0;
    piece_bytes(transfer, piece, &start, &end);
    const Reach reach = reach_of(transfer, piece);
    const auto unpainted = [&] {
        return skip_copies ? BITMAP_OK
                           : copy_unpainted(transfer, output, buffers.target, start, end);
    };
    if (reach.pixels == 0)
        return unpainted();

    // The source rows of the reach lie together in the source file, in either order.
    const uint64_t source_first = std::min(stored_row_of(source.layout, reach.first_y),
                                           stored_row_of(source.layout, reach.end_y - 1));
    const uint64_t source_last = std::max(stored_row_of(source.layout, reach.first_y),
                                          stored_row_of(source.layout, reach.end_y - 1));
    const uint64_t source_start =
        source.row_start(source_first) + piece.first_pixel * source.bytes_per_pixel;
    const uint64_t source_end =
        source.row_start(source_last) + (piece.first_pixel + reach.pixels) * source.bytes_per_pixel;
    const auto source_pixels = [&](uint64_t y) {
        return buffers.source + (source.row_start(stored_row_of(source.layout, y)) +
                                 piece.first_pixel * source.bytes_per_pixel - source_start);
    };
    const auto first_bit = [&](uint64_t y) {
        return y * transfer.bits_row_bytes * 8 + piece.first_pixel;
    };

    bool matches = false;
    if (transfer.bits != nullptr) {
        for (uint64_t y = reach.first_y; y < reach.end_y && !matches; ++y)
            matches = any_bit_set(transfer.bits, first_bit(y), reach.pixels);
    } else {
        if (!read_exactly(source.file.fd, buffers.source, source_end - source_start, source_start))
            return BITMAP_ERROR_READING_FILE;
        for (uint64_t y = reach.first_y; y < reach.end_y && !matches; ++y)
            matches = any_pixel_matches(source_pixels(y), reach.pixels, transfer.source_code);
    }
    if (!matches)
        return unpainted();

    if (!read_exactly(target.file.fd, buffers.target, end - start, start))
        return BITMAP_ERROR_READING_FILE;
    for (uint64_t y = reach.first_y; y < reach.end_y; ++y) {
        uint8_t* target_pixels =
            buffers.target + (target.row_start(stored_row_of(target.layout, y)) +
                              piece.first_pixel * target.bytes_per_pixel - start);
        if (transfer.bits != nullptr)
            paint_marked(transfer.bits, first_bit(y), target_pixels, transfer.target_code,
                         reach.pixels);
        else
            paint_matching(source_pixels(y), transfer.source_code, target_pixels,
                           transfer.target_code, reach.pixels);
    }
    return output_write(&output, buffers.target, end - start, start) ? BITMAP_OK
                                                                     : BITMAP_ERROR_WRITING_FILE;
}

// The first failure of any band, with its reason; later ones are dropped. The other bands read
// `failed` only to stop early; the status and reason are read after they have all been joined.
struct Failure {
    std::atomic<bool> failed{false};
    BitmapStatus status = BITMAP_OK;
    int reason = 0;

    void set(BitmapStatus failure) {
        const int why = errno;
        if (!failed.exchange(true)) {
            status = failure;
            reason = why;
        }
    }
    BitmapStatus result() const {
        if (!failed.load())
            return BITMAP_OK;
        errno = reason;
        return status;
    }
};

bool allocate_buffers(uint64_t size, Buffers* buffers) {
    buffers->target = static_cast<uint8_t*>(std::malloc(size + max_fill));
    buffers->source = static_cast<uint8_t*>(std::malloc(size));
    return buffers->target != nullptr && buffers->source != nullptr;
}

void release_buffers(Buffers* buffers) {
    std::free(buffers->target);
    std::free(buffers->source);
    *buffers = {};
}

// Reads the source's matches into the mask, by bands of rows side by side.
BitmapStatus mark_source(Transfer* transfer) {
    const Image& source = transfer->source;
    transfer->bits_row_bytes = (transfer->width + 7) / 8;
    const uint64_t mask_bytes = transfer->bits_row_bytes * transfer->height;
    transfer->bits = static_cast<uint8_t*>(std::calloc(std::max<uint64_t>(mask_bytes, 1), 1));
    if (transfer->bits == nullptr)
        return BITMAP_NOT_ENOUGH_MEMORY;
    const uint64_t run = std::max<uint64_t>(1, transfer->piece_bytes / source.bytes_per_pixel);
    Failure failure;
    const uint64_t bytes = transfer->width * transfer->height * source.bytes_per_pixel;
    for_each_band(
        transfer->height, band_count(transfer->height, bytes), [&](uint64_t first, uint64_t end) {
            uint8_t* buffer = static_cast<uint8_t*>(std::malloc(run * source.bytes_per_pixel));
            if (buffer == nullptr) {
                failure.set(BITMAP_NOT_ENOUGH_MEMORY);
                return;
            }
            for (uint64_t y = first; y < end && !failure.failed; ++y) {
                const uint64_t row = source.row_start(stored_row_of(source.layout, y));
                for (uint64_t x = 0; x < transfer->width; x += run) {
                    const uint64_t count = std::min(run, transfer->width - x);
                    if (!read_exactly(source.file.fd, buffer, count * source.bytes_per_pixel,
                                      row + x * source.bytes_per_pixel)) {
                        failure.set(BITMAP_ERROR_READING_FILE);
                        break;
                    }
                    mark_matching(buffer, transfer->source_code, count, transfer->bits,
                                  y * transfer->bits_row_bytes * 8 + x);
                }
            }
            std::free(buffer);
        });
    return failure.result();
}

BitmapStatus write_transfer(void* context, const OutputTarget* output) {
    Transfer& transfer = *static_cast<Transfer*>(context);
    const auto is_output = [&](const Image& image) {
        return output->kind == OutputKind::existing && image.file.device == output->device &&
               image.file.inode == output->inode;
    };
    // Written over in place, the target's own bytes are already there; the source's must be read
    // before any is overwritten.
    const bool skip_copies = is_output(transfer.target);
    if (transfer.paints && is_output(transfer.source))
        if (const BitmapStatus status = mark_source(&transfer))
            return status;

    Buffers buffers;
    const uint64_t header_end =
        std::min(transfer.target.file.size, uint64_t{transfer.target.layout.pixel_offset});
    const uint64_t array_start = transfer.piece_count == 0 ? transfer.target.file.size : header_end;
    const auto copy_around = [&](uint64_t start, uint64_t end) {
        return skip_copies || start >= end
                   ? BITMAP_OK
                   : copy_unpainted(transfer, *output, buffers.target, start, end);
    };
    if (!allocate_buffers(transfer.piece_bytes, &buffers)) {
        release_buffers(&buffers);
        return BITMAP_NOT_ENOUGH_MEMORY;
    }
    // The bytes before the pixel array, then the pieces, then what follows: in this order for a
    // pipe, and the pieces in bands side by side for a file.
    BitmapStatus status = copy_around(0, array_start);
    const bool in_order = output->kind == OutputKind::stream || output->kind == OutputKind::socket;
    if (status == BITMAP_OK && (in_order || transfer.piece_count <= 1)) {
        for (uint64_t i = 0; i < transfer.piece_count && status == BITMAP_OK; ++i)
            status = write_piece(transfer, *output, skip_copies, buffers, piece_at(transfer, i));
    } else if (status == BITMAP_OK) {
        Failure failure;
        const uint64_t bytes = transfer.pixel_array_end - array_start;
        for_each_band(transfer.piece_count, band_count(transfer.piece_count, bytes),
                      [&](uint64_t first, uint64_t end) {
                          Buffers own;
                          if (!allocate_buffers(transfer.piece_bytes, &own)) {
                              release_buffers(&own);
                              failure.set(BITMAP_NOT_ENOUGH_MEMORY);
                              return;
                          }
                          for (uint64_t i = first; i < end && !failure.failed; ++i)
                              if (const BitmapStatus problem = write_piece(
                                      transfer, *output, skip_copies, own, piece_at(transfer, i)))
                                  failure.set(problem);
                          release_buffers(&own);
                      });
        status = failure.result();
    }
    if (status == BITMAP_OK && transfer.piece_count != 0)
        status = copy_around(transfer.pixel_array_end, transfer.target.file.size);
    const int reason = errno;
    release_buffers(&buffers);
    errno = reason;
    return status;
}

// Cuts the target's pixel array into pieces of at most piece_size() bytes of either file.
void plan_pieces(Transfer* transfer) {
    const Image& source = transfer->source;
    const Image& target = transfer->target;
    transfer->piece_bytes = std::max(piece_size(), min_piece_size);
    if (target.layout.width == 0 || target.layout.height == 0)
        return;
    const uint64_t widest_row = std::max(target.stride, source.stride);
    transfer->rows_per_piece = transfer->piece_bytes / std::max<uint64_t>(widest_row, 1);
    if (transfer->rows_per_piece != 0) {
        transfer->piece_count =
            (target.layout.height + transfer->rows_per_piece - 1) / transfer->rows_per_piece;
    } else {
        const uint64_t widest_pixel = std::max(target.bytes_per_pixel, source.bytes_per_pixel);
        transfer->pixels_per_run = transfer->piece_bytes / widest_pixel;
        transfer->runs_per_row =
            (target.layout.width + transfer->pixels_per_run - 1) / transfer->pixels_per_run;
        transfer->piece_count = transfer->runs_per_row * target.layout.height;
    }
    transfer->pixel_array_end = std::min(target.file.size, target.row_start(target.layout.height));
}

bool in_colour_range(int32_t value) {
    return value >= 0 && value <= 255;
}

} // namespace

void transfer_set_piece_size(uint64_t bytes) {
    piece_size_setting.store(bytes, std::memory_order_relaxed);
}

BitmapStatus bitmap_transfer_colour(const char* source_path, const char* target_path,
                                    const char* output_path, int32_t red, int32_t green,
                                    int32_t blue) {
    // Read before the inputs take descriptors of their own.
    OutputPath output = read_output_path(output_path);
    Transfer transfer;
    if (const BitmapStatus status = open_image(source_path, &transfer.source))
        return status;
    if (const BitmapStatus status = open_image(target_path, &transfer.target)) {
        close_input(&transfer.source.file);
        return status;
    }
    const Bitmap& source = transfer.source.layout;
    const Bitmap& target = transfer.target.layout;
    transfer.width = std::min(source.width, target.width);
    transfer.height = std::min(source.height, target.height);
    // A value outside 0..255 equals no 8-bit channel.
    transfer.paints = in_colour_range(red) && in_colour_range(green) && in_colour_range(blue) &&
                      transfer.width != 0 && transfer.height != 0;
    if (transfer.paints) {
        const auto r = static_cast<uint8_t>(red);
        const auto g = static_cast<uint8_t>(green);
        const auto b = static_cast<uint8_t>(blue);
        transfer.source_code = pixel_code(&source, r, g, b);
        transfer.target_code = pixel_code(&target, r, g, b);
    }
    plan_pieces(&transfer);
    // A descriptor that the caller did not hold, taken since by an input, was never handed over.
    if (output.descriptor == transfer.source.file.fd ||
        output.descriptor == transfer.target.file.fd)
        output.handed_over = false;

    const OutputContent content{transfer.target.file.size, write_transfer, &transfer};
    const BitmapStatus status = write_output_file(output, &content);
    const int reason = errno;
    std::free(transfer.bits);
    close_input(&transfer.source.file);
    close_input(&transfer.target.file);
    errno = reason;
    return status;
}
