// Member data on its way in and out: output gathered for standard output,
// copies of member data under the even-length rule, fresh members written
// from file operands, and the unlinked spool files that stage them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "ar/archive.h"

// Pad flags of a CopyJob.
enum : unsigned {
    COPY_SKIP_SOURCE_PAD = 1,  // pass the archive's pad byte after the data
    COPY_WRITE_DEST_PAD = 2,   // write a pad byte when the written size field is odd
    COPY_GATHER_DEST = 4,      // a fresh member goes through the gathered writes (below)
};

// Output gathered in memory and written in large blocks. A walk that
// starts again produces its output again from the start: what has been
// delivered already is not written a second time.
struct OutputBuffer {
    int fd;
    const char *name;  // reported when writing fails; null: a failed write is let be
    char *data;
    size_t length;
    size_t size;
    size_t member_max;      // larger member data is written straight, not gathered
    void (*before_write)(); // called before bytes leave (a reader's look), or null
    int64_t position;       // bytes this walk produced before the gathered ones
    int64_t delivered;      // bytes that reached fd
};

// Gathers len bytes, writing out what was gathered first when they do not
// fit.
void output_put(OutputBuffer *out, const void *data, size_t len);

// Writes out what has been gathered; a failed write ends the run.
void output_flush(OutputBuffer *out);

// Output gathered in out goes out before any fatal report, so that what
// reaches standard output and standard error keeps its order; null to clear.
void before_report(OutputBuffer *out);

// One transfer of member data; the names are borrowed. Its two kinds: a
// member's data out of the archive, read at its cursor through the view
// (printed or extracted, its pad byte passed with COPY_SKIP_SOURCE_PAD),
// and a fresh member from src_fd, read from its file position, into a spool
// or the archive's end at *dst_at (its pad byte written with
// COPY_WRITE_DEST_PAD). With gather set (the destination is then standard
// output, gather's descriptor), the data of a small member from the archive
// is gathered there instead of written at once.
struct CopyJob {
    Archive *archive;      // the source when not null
    int src_fd;            // the source otherwise
    const char *src_name;  // reported when reading fails; names a fresh member
    int dst_fd;
    off_t *dst_at;         // where a fresh member goes in dst, advanced; null: dst's file position
    const char *dst_name;  // reported when writing fails
    unsigned pad_flags;
    OutputBuffer *gather;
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

// The name under which failures on spool files are reported.
extern const char spool_name[];

// Writes one whole fresh member to job->dst_fd from job->src_fd, whose
// fstat st is. Returns the number of bytes written.
int64_t member_put(const CopyJob *job, const struct stat *st);

// Copies count bytes from the job's source to its destination, then applies
// its pad flags.
void body_copy(const CopyJob *job, int64_t count);

// A new, empty, already unlinked file for reading and writing.
int spool_create();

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
