/* bitmap.h - load, edit and save uncompressed 24- and 32-bit BMP images, byte-exact; and
 * transfer a colour between BMP images of every depth up to 32 bits (bitmap_transfer_colour).
 *
 * One header for C and C++. Link with `pkg-config --libs colour-transfer` (the shared library
 * where one is installed) or `colour-transfer-static`, or with the CMake targets
 * colour-transfer::bitmap-shared or colour-transfer::bitmap (the static archive).
 *
 * File layout. Multi-byte fields are little-endian. The header is read, and every byte that is
 * not a colour bit of a pixel (the rest of the header, colour tables, gaps, row fill, alpha or
 * unused pixel bits, trailing data) is written back exactly as read.
 *
 *   offset  size  content
 *   0       2     "BM"                                 signature
 *   10      4     offset of the pixel array            pixel_offset
 *   14      4     size of the information header       selects one of the layouts below
 *
 *   header size     width, height            bits/pixel  compression   colour masks
 *   12 (OS/2 1.x)   u16 at 18, u16 at 20     u16 at 24   none          none
 *   16..39, 64      i32 at 18, i32 at 22     u16 at 28   0; 1, 2 (*)   none
 *   (OS/2 2.x: compression at 30 from 20 bytes; its 3 and 4 mean Huffman and RLE24)
 *   40              i32 at 18, i32 at 22     u16 at 28   0, 3, 6; 1, 2 (*)  after the header, at 54
 *   52 and more     i32 at 18, i32 at 22     u16 at 28   0, 3, 6; 1, 2 (*)  in the header, at 54
 *   41..51          as 40, but with nowhere defined for masks: 0; 1, 2 (*)
 *   (*) 1 (RLE8, 8 bits) and 2 (RLE4, 4 bits): run-length streams, in a source only. 3 and 6
 *       (bit fields) at 16, 24 and 32 bits.
 *
 * The record takes 24 and 32 bits per pixel. Compression 0 stores blue, green, red (and at 32 bits
 * a fourth, unused or alpha byte). Compression 3 (bit fields) and 6 (bit fields with alpha) give
 * 32-bit masks for red, green and blue at bytes 54, 58 and 62, and for alpha at 66 when the
 * header is 56 bytes or more or the compression is 6. Each colour mask must be exactly 8
 * contiguous bits within the pixel, and no mask may overlap another; the alpha mask is checked
 * for overlap and not otherwise used. A mask on a byte boundary maps a file byte to a buffer
 * byte; one off a byte boundary (0x00000FF0) is honoured bit for bit.
 *
 * Other depths (bitmap_transfer_colour only; the record refuses them with
 * BITMAP_INVALID_FILE_DEPTH, since its pixels take any colour and a table cannot hold any):
 * - 1, 2, 4 and 8 bits: indices into the colour table that follows the header (after the masks
 *   of a 40-byte header), the leftmost pixel in the highest bits of its byte. Entries are blue,
 *   green, red and a reserved byte (3 bytes under the 12-byte core header); their count is the
 *   colours-used field (bytes 46..49) where the header has one and it is from 1 to 2^depth, else
 *   2^depth, cut to the entries that lie before the pixel offset and the end of the file. An index
 *   past the table has no colour. A painted pixel takes the index of the first entry of the
 *   colour, unless its own entry has it already; only its own bits change.
 * - 16 bits: compression 0 is 5-5-5 (blue lowest, the top bit unused); 3 and 6 give masks of 1 to
 *   8 contiguous bits each. An n-bit channel widens to 8 bits by repeating its bits from the top
 *   (5 bits abcde become abcdeabc); a painted channel takes the one value that widens to the
 *   colour.
 * - Compression 1 (8 bits) and 2 (4 bits): run-length streams, bottom-up only, sources only. The
 *   stream ends at the file's end, at the image-size field's (bytes 34..37, where not 0), or at
 *   its end-of-picture code; runs and moves past the picture are clipped, and a pixel never set
 *   (moved past, or after an end-of-picture code that ends the picture early) has no colour. A
 *   stream whose bytes, read to the end of the file, run out before the picture's last pixel (set,
 *   or moved past) without that code is BITMAP_TRUNCATED_PIXEL_ARRAY, whatever the colour; a code
 *   past the image-size field but within the file counts.
 *
 * Pixel array: `height` rows of `width` pixels of bits_per_pixel / 8 bytes, each row padded
 * with fill bytes to the stride:
 *
 *   stride = ((bits_per_pixel * width + 31) / 32) * 4
 *
 * A positive height stores the bottom row first; a negative one (top-down) stores the top row
 * first. Positions are picture positions in every file: x from the left, y from the bottom row.
 * Row y of `pixels` is picture row y, whatever the stored order.
 *
 * Decoded pixels live in `pixels`, four bytes each: red, green, blue, and a fourth byte that
 * holds the pixel byte that no colour mask names (alpha or unused) where the layout has one, and
 * 0 otherwise. The fourth byte is never written back: a program may change it freely, and saving
 * keeps the file's own byte, at any depth and in any layout.
 *
 * Paths. Every path is a char string: bytes on Unix; on Windows UTF-8 (WTF-8 for a name that is
 * not valid UTF-16, as Windows allows), turned into UTF-16 for the system, of any length, and
 * completed as GetFullPathNameW completes it: C:name lies in drive C's own current folder, and
 * trailing dots and spaces are dropped from the last name (a \\?\ path is taken as written).
 * Windows has no descriptor paths: bitmap_path_descriptor always returns -1 there.
 *
 * Errors. The bitmap_try_ calls return a BitmapStatus and print nothing; for the open, read and
 * write failures the system's reason is left in errno. bitmap_load, bitmap_save and bitmap_copy
 * return only on success: on a failure they print one line on standard error and end the
 * process with exit status 1, as a command-line tool wants. Every other call returns.
 *
 * Null pointers. Every pointer argument may be null, with the answer below, by signature; nothing
 * else is done (no file is opened, read or written, nothing is allocated, and nothing is stored
 * but what the answer names). A status is the one that the kernel's open gives a null path.
 *
 *   signature                             a null argument: the answer
 *   bitmap_try_load(path, out)            either: BITMAP_ERROR_OPENING_FILE, errno EFAULT; *out
 *                                         is null after, where out is not
 *   bitmap_try_copy(bitmap, out)          either: as bitmap_try_load
 *   bitmap_try_save(bitmap, path)         either: BITMAP_ERROR_OPENING_FILE, errno EFAULT
 *   bitmap_transfer_colour(source_path,   any of the three: BITMAP_ERROR_OPENING_FILE, errno
 *     target_path, output_path, ...)      EFAULT, before any file is opened
 *   bitmap_transfer_colour_report(        a path: as bitmap_transfer_colour, and a report
 *     source_path, target_path,           filled as for any failure, BITMAP_ROLE_NONE (a bad
 *     output_path, ..., report)           argument) with system_error EFAULT; report: none
 *                                         is filled, as bitmap_transfer_colour
 *   bitmap_load(path)                     any: "Error opening file: " and the system's text of
 *   bitmap_save(bitmap, path)             EFAULT ("Bad address" in glibc and Windows) as one
 *   bitmap_copy(bitmap)                   line on standard error, then exit status 1
 *   bitmap_width(bitmap)                  0
 *   bitmap_height(bitmap)                 0
 *   bitmap_depth(bitmap)                  0
 *   bitmap_get_pixel(bitmap, x, y,        bitmap: 0, 0, 0, as outside the image; red, green or
 *     red, green, blue)                   blue: that one is not stored, the others are
 *   bitmap_set_pixel(bitmap, x, y, ...)   nothing is done
 *   bitmap_free(bitmap)                   nothing is done
 *   bitmap_path_descriptor(path)          -1
 *
 * Threads. Distinct records may be loaded, painted, saved, copied and freed on different
 * threads at once; one record must not be used by two threads while either changes it. The
 * module changes no process-wide setting (umask, signal dispositions, working directory). Its
 * shared state is a lock-free table of the temporary files that saves in progress have made,
 * which bitmap_remove_temporary_files empties, and the thread count. Large images are loaded,
 * decoded, encoded, transferred and written by a few threads of the module's own
 * (bitmap_set_thread_count), which end before the call returns; transfers may run on different
 * threads at once. While a save or transfer writes to a pipe, terminal or device, SIGPIPE is
 * blocked on the calling thread alone, and its mask is restored before the call returns.
 */
#ifndef COLOUR_TRANSFER_BITMAP_H
#define COLOUR_TRANSFER_BITMAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Bitmap {
    uint32_t file_size;      /* length of file_bytes, always below 2 GiB */
    uint8_t* file_bytes;     /* the whole file as read; saving rewrites only colour bits */
    uint32_t pixel_offset;   /* header bytes 10..13 */
    uint32_t width;          /* pixels per row */
    uint32_t height;         /* rows, a positive count whatever the stored order */
    uint32_t bits_per_pixel; /* 24 or 32 */
    uint8_t* pixels;         /* width * height * 4 bytes: red, green, blue, fourth per pixel */

    /* The layout the header declares. */
    uint32_t top_down;       /* 1 when the top row is stored first (a negative height) */
    uint8_t colour_shift[3]; /* lowest bit of red, green and blue in the little-endian pixel */
    uint8_t buffer_byte[4];  /* file byte k of a pixel is byte buffer_byte[k] of the buffer
                                pixel (byte-aligned layouts) */
    uint8_t byte_aligned;    /* 1 when every colour mask lies on a byte boundary */
} Bitmap;

/* Called once for each byte k (0 .. bits_per_pixel / 8 - 1) of each pixel of the pixel array.
 * `index` is y * width + x in picture positions; `position` is the byte offset of the pixel's
 * first byte in file_bytes. */
typedef void (*ChannelVisitor)(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k);

/* Every report the module can give. A published value never changes its number; new ones are
 * added at the end. */
typedef enum BitmapStatus {
    BITMAP_OK = 0,
    BITMAP_ERROR_OPENING_FILE = 1,       /* "Error opening file"; the reason is in errno */
    BITMAP_ERROR_READING_FILE = 2,       /* "There was a problem reading the file"; errno */
    BITMAP_ERROR_WRITING_FILE = 3,       /* "There was a problem writing the file"; errno */
    BITMAP_INVALID_FILE_TYPE = 4,        /* "Invalid file type" */
    BITMAP_INVALID_FILE_HEADER = 5,      /* "Invalid file header" */
    BITMAP_INVALID_FILE_DEPTH = 6,       /* "Invalid file depth" */
    BITMAP_UNSUPPORTED_COMPRESSION = 7,  /* "Unsupported compression" */
    BITMAP_UNSUPPORTED_COLOUR_MASKS = 8, /* "Unsupported colour masks" */
    BITMAP_INVALID_FILE_DIMENSIONS = 9,  /* "Invalid file dimensions" */
    BITMAP_TRUNCATED_PIXEL_ARRAY = 10,   /* "Truncated pixel array" */
    BITMAP_FILE_TOO_LARGE = 11,          /* "File too large" */
    BITMAP_NOT_ENOUGH_MEMORY = 12,       /* "Not enough memory" */
    BITMAP_COLOUR_NOT_IN_PALETTE = 13,   /* "Colour not in the target's palette" */
    BITMAP_COLOUR_NOT_REPRESENTABLE = 14 /* "Colour not representable in the target" */
} BitmapStatus;

/* What bitmap_transfer_colour_report tells of a transfer, beside its status. */

/* Which file a failed transfer stopped at. */
typedef enum BitmapRole {
    BITMAP_ROLE_NONE = 0, /* success, or a failure of no one file (memory, a bad argument) */
    BITMAP_ROLE_SOURCE = 1,
    BITMAP_ROLE_TARGET = 2,
    BITMAP_ROLE_OUTPUT = 3
} BitmapRole;

/* Of a status that covers several causes, which one; BITMAP_CAUSE_NONE where the status says it
 * all. */
typedef enum BitmapCause {
    BITMAP_CAUSE_NONE = 0,
    BITMAP_CAUSE_COMPRESSION_NOT_READ = 1, /* a compression this tool does not read */
    BITMAP_CAUSE_TOP_DOWN_RUN_LENGTH = 2,  /* a top-down run-length source */
    BITMAP_CAUSE_RUN_LENGTH_TARGET = 3     /* a run-length coded target is not painted */
} BitmapCause;

/* What a successful transfer wrote. */
typedef enum BitmapWritten {
    BITMAP_WROTE_NOTHING = 0,     /* the transfer failed */
    BITMAP_WROTE_NEW_FILE = 1,    /* a file made where no file was */
    BITMAP_WROTE_REPLACEMENT = 2, /* a new file renamed over the one that was there */
    BITMAP_WROTE_OVERWRITE = 3,   /* an existing file overwritten in place */
    BITMAP_WROTE_CLONE = 4,       /* a clone of the target: blocks_written of blocks_total */
    BITMAP_WROTE_PIPE = 5,
    BITMAP_WROTE_SOCKET = 6,
    BITMAP_WROTE_STREAM = 7 /* a terminal, device or other stream */
} BitmapWritten;

typedef struct BitmapTransferReport {
    BitmapRole failed_role; /* the file a failure concerns */
    BitmapCause cause;
    int32_t system_error;    /* errno of an open, read or write failure, else 0 */
    uint64_t pixels_matched; /* source pixels of the colour inside the target (painted, counting
                                those already of the colour) */
    BitmapWritten written;
    uint64_t blocks_written; /* of a clone (or an in-place overwrite that writes only changed
                                blocks), the blocks of 4096 bytes written ... */
    uint64_t blocks_total;   /* ... of the target's blocks; both 0 on the other roads */
    uint32_t threads;        /* threads the run used */
    char kernels[16];        /* "portable", "baseline" or "avx2": COLOUR_TRANSFER_KERNELS's names */
} BitmapTransferReport;

/* The calls below are the shared library's exports: default visibility whatever the including
 * code's -fvisibility (the library itself is built with hidden). */
#if defined(__GNUC__) && !defined(_WIN32)
#pragma GCC visibility push(default)
#endif

/* The fixed text of a status, without the system's reason; "Unknown status" for a value that is
 * not one of the above. */
const char* bitmap_status_text(BitmapStatus status);

/* Reads, validates and decodes the file at `path` into a new record in *out. On failure *out is
 * null and nothing is left allocated. The record holds the whole file and four bytes a pixel, so
 * it takes files below 2 GiB (else BITMAP_FILE_TOO_LARGE) and images of fewer than 2^30 pixels
 * (else BITMAP_INVALID_FILE_DIMENSIONS); bitmap_transfer_colour has neither limit. */
BitmapStatus bitmap_try_load(const char* path, Bitmap** out);

/* Encodes the pixels into file_bytes and writes them whole to `path`. No symbolic link is
 * followed by the module itself.
 * - A new file is made whole in the folder of the path as named (unnamed, where the file system
 *   allows) and then given its name; whatever appeared at the name meanwhile is replaced, never
 *   followed. A dangling link at `path` is BITMAP_ERROR_OPENING_FILE with ENOENT.
 * - An existing regular file is replaced atomically and durably: written to a new file in its
 *   folder, synced, renamed over it, and the folder synced. A folder that may be written but not
 *   read cannot be synced: the file is replaced there too, but the rename may not survive a
 *   power cut. It keeps its mode, owner, group, access ACL, user.* attributes and SELinux label.
 *   If only the folder's sync fails, the result is BITMAP_ERROR_WRITING_FILE but the new file is
 *   already in place: it may not survive a power cut. A folder that cannot be opened (but for
 *   EACCES or EPERM) is BITMAP_ERROR_OPENING_FILE, before anything is written. Where the system
 *   cannot name an open file (POSIX without F_GETPATH), the file's folder is found by reading the
 *   links at the end of `path`; a path that no longer leads to it there is
 *   BITMAP_ERROR_READING_FILE with EIO.
 * - It is overwritten instead, where it lies, where a replacement would lose something (other
 *   hard links, an owner, ACL or attribute that cannot be kept) or cannot be made (a folder that
 *   cannot be reached by its full path, refuses a new file or the rename, or is append-only).
 *   Size and space are checked first, so a failure found then changes nothing; an error in the
 *   middle of that overwrite can leave the file damaged. In an append-only folder a new file is
 *   synced before it gets its name.
 * - Pipes, terminals, devices and paths that name a descriptor (see bitmap_path_descriptor) are
 *   written through the descriptor opened; a socket behind such a path through the descriptor
 *   the process holds, waiting while a non-blocking one is full. A reader that has gone is
 *   BITMAP_ERROR_WRITING_FILE with EPIPE, never SIGPIPE. A path to a descriptor that was closed
 *   when the call began is BITMAP_ERROR_OPENING_FILE with EBADF.
 * The output is opened for writing as named, so permissions and link protections apply. */
BitmapStatus bitmap_try_save(Bitmap* bitmap, const char* path);

/* A deep copy that shares nothing with the original, in *out; null on failure. */
BitmapStatus bitmap_try_copy(const Bitmap* bitmap, Bitmap** out);

/* As the bitmap_try_ calls, but a failure prints its report on standard error ("Error opening
 * file: " and the system's reason for an open failure) and ends the process with status 1. */
Bitmap* bitmap_load(const char* path);
void bitmap_save(Bitmap* bitmap, const char* path);
Bitmap* bitmap_copy(const Bitmap* bitmap);

/* The colour transfer, streamed: every pixel of the source whose red, green and blue equal the
 * three values is painted, at the same picture position, into the target, and the target's
 * bytes, so changed, are written to `output_path` as bitmap_try_save writes a file (any output,
 * either input's own file included). Values outside 0..255 match nothing. The files are read in
 * pieces, so memory stays a few megabytes whatever their size (and one bit per pixel of the
 * overlap, each row rounded up to a byte, when the output is the source's own file,
 * overwritten), and files of any size
 * are taken; a sparse target's holes stay holes wherever painting leaves them zero (only the
 * blocks that painting changes are written in them, and reserved first for an overwrite of the
 * target's own file; another file overwritten where it lies is reserved whole). On
 * file systems that
 * share blocks between files (XFS, btrfs), a new output or a replacement is made a clone of the
 * target where the run changes at most half its blocks, and only the changed blocks are written;
 * an overwrite of the target's own file writes only changed blocks too. The source's header is
 * checked before the target is opened, and the target's before the output is opened. A read
 * error in the middle of a pixel array (a file that shrank) is BITMAP_ERROR_READING_FILE; no new
 * file is left then and a replaced file is untouched, but an overwrite may have been
 * partly done. An overwritten file whose size another process changed meanwhile is
 * BITMAP_ERROR_READING_FILE too, and is not cut back to its size; so is a target that another
 * process cut before its clone was made (a clone of one grown meanwhile is cut back to the size
 * read at the start). A descriptor path (see
 * bitmap_path_descriptor) never leads to the call's own inputs.
 *
 * Unlike the record, the transfer reads every depth up to 32 bits (see "Other depths" above):
 * colour tables of 1, 2, 4 and 8 bits, 16-bit pixels, and run-length coded sources (RLE8, RLE4,
 * bottom-up; never a target: BITMAP_UNSUPPORTED_COMPRESSION). A target that cannot hold the
 * colour (no table entry of it; no 16-bit value that widens to it) fails with
 * BITMAP_COLOUR_NOT_IN_PALETTE or BITMAP_COLOUR_NOT_REPRESENTABLE where a source pixel of the
 * colour lies in the overlap, found before the output is opened; where none does, the output is
 * the target's bytes. Until this release those depths were BITMAP_INVALID_FILE_DEPTH here too. */
BitmapStatus bitmap_transfer_colour(const char* source_path, const char* target_path,
                                    const char* output_path, int32_t red, int32_t green,
                                    int32_t blue);

/* As bitmap_transfer_colour, and fills *report (which may be null: then exactly
 * bitmap_transfer_colour). errno is also left as bitmap_transfer_colour leaves it. Every field is
 * filled, on success and on failure: the failure's fields are NONE, 0 and NOTHING on success, and
 * the success's are 0 and NOTHING on failure, but for kernels. The count of matched pixels is
 * made only where a report is asked for, at little cost beside the run's own reads. Since 1.1. */
BitmapStatus bitmap_transfer_colour_report(const char* source_path, const char* target_path,
                                           const char* output_path, int32_t red, int32_t green,
                                           int32_t blue, BitmapTransferReport* report);

uint32_t bitmap_width(const Bitmap* bitmap);
uint32_t bitmap_height(const Bitmap* bitmap);
uint32_t bitmap_depth(const Bitmap* bitmap);

/* Picture positions: x from the left, y from the bottom row. Outside the image, get yields
 * 0, 0, 0 and set does nothing. */
void bitmap_get_pixel(const Bitmap* bitmap, uint32_t x, uint32_t y, uint8_t* red, uint8_t* green,
                      uint8_t* blue);
void bitmap_set_pixel(Bitmap* bitmap, uint32_t x, uint32_t y, uint8_t red, uint8_t green,
                      uint8_t blue);

/* Gives back pixels, then file_bytes, then the record. A null pointer does nothing. */
void bitmap_free(Bitmap* bitmap);

/* The threads that loading, decoding, encoding, transferring and writing may use for one image.
 * 0 (the default) is automatic: one thread for each 8 MiB of the image, at most 4 (on Linux, 3 for
 * a 24- or 32-bit pair already in memory whose output on ext4 is written whole, where a fourth
 * writer would only wait on the file's lock), and no more than the CPUs of the process's affinity
 * mask. A set number runs that many threads, lowered to the CPUs of the affinity mask (and to 64);
 * 1 runs everything on the calling thread. Until a program calls this, COLOUR_TRANSFER_THREADS=N
 * in the environment, read once, sets it; unset, empty, 0 or not a number is automatic. The
 * threads' buffers are all allocated on the calling thread and their stacks are small, so a limit
 * on address space that one thread fits is met by the automatic count too. The bytes written never
 * depend on the count. */
void bitmap_set_thread_count(uint32_t count);

/* The descriptor of this process that `path` names through a descriptor folder: /dev/stdin,
 * /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N or
 * /proc/<this process>/fd/N, in any spelling (/dev//fd/4, /dev/fd/./4), decided by the folder
 * that the kernel opens; -1 for any other path. Saves and transfers write to such a path only
 * where the descriptor was open when they began, and never to a file of their own: otherwise
 * the result is BITMAP_ERROR_OPENING_FILE with EBADF, and nothing is written. A program that
 * opens something in place of a closed descriptor (a command putting /dev/null on a closed
 * standard stream) can refuse, with this, a path that names it. */
int bitmap_path_descriptor(const char* path);

/* Removes every temporary file that a save in progress has made. Async-signal-safe: a program
 * may call it from its own signal handlers before it ends. */
void bitmap_remove_temporary_files(void);

#if defined(__GNUC__) && !defined(_WIN32)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif
