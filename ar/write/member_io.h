// Member data on its way into an archive: fresh members written from file
// operands under the even-length rule, into a spool file or straight behind
// the archive's end. (The readers' way out is ar/read/ops.cc.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>


// Pad flags of a CopyJob.
enum : unsigned {
    COPY_WRITE_DEST_PAD = 2,  // write a pad byte when the written size field is odd
    COPY_GATHER_DEST = 4,     // a fresh member goes through the gathered writes (below)
};

// One transfer of a fresh member's data from src_fd, read from its file
// position, into a spool or the archive's end at *dst_at; the names are
// borrowed.
struct CopyJob {
    const char *archive;   // the archive's name: a source that ends early is its format error
    int src_fd;
    const char *src_name;  // reported when reading fails; names the member
    int dst_fd;
    off_t *dst_at;         // where the member goes in dst, advanced; null: dst's file position
    const char *dst_name;  // reported when writing fails
    unsigned pad_flags;
};

// Fresh members on their way to one file at increasing offsets, the
// headers, name areas, pads and data gathered in memory and written in
// large blocks. A member_put with COPY_GATHER_DEST gathers there; bytes
// reach the file once the gathered ones fill the buffer, or at gather_flush.
// Write them out (gather_flush) before anything depends on them: a sync, a
// report that must come after the writes, a read of the file.
void gather_flush();

// For the undo of a failed run: returns where the archive may be cut back
// to so that only whole members stay, at most keep (the end of a whole
// member). After a failed write of gathered bytes: the end of the last
// member that reached the file whole. Otherwise the gathered bytes up to
// keep are written first, and keep is returned where that succeeds.
// Never fails.
off_t gather_settle(off_t keep);

// Writes one whole fresh member to job->dst_fd from job->src_fd, whose
// fstat st is. Returns the number of bytes written.
int64_t member_put(const CopyJob *job, const struct stat *st);

// Copies count bytes from the job's source to its destination, then applies
// its pad flags.
void body_copy(const CopyJob *job, int64_t count);

// Opens a file operand for a fresh member and checks that it can become one.
// Returns the descriptor with *st filled, or -1 after a warning ("%s" with
// the operand and the system's text) for a file that must not go in: one
// that cannot be opened or queried, a directory (EISDIR), a name the reader
// would reject (EINVAL, ENAMETOOLONG) or a size beyond the size field
// (EFBIG).
int member_source_open(const char *operand, struct stat *st);

// The same without the warning: -1 with *why the errno it would give.
// Within a change (without_wait) a file that is not a regular one, whose
// open may wait (a FIFO, a device), is not opened at all: -2.
int member_source_try(const char *operand, struct stat *st, int *why, bool without_wait);

// The warning member_source_open gives for why.
void member_source_refused(const char *operand, int why);

// The largest file this run may write (the file-size limit), or -1 for no
// limit. Writes that would reach past it fail with EFBIG.
off_t file_size_limit();
