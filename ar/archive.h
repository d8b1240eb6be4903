// The archive file layer: the only code that touches the bytes of an
// archive. Every function here either succeeds or ends the run with one
// message and status 1.
#pragma once

#include <climits>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "ar/journal.h"

// The magic that opens every archive.
constexpr char ARCHIVE_MAGIC[] = "!<arch>\n";
constexpr int MAGIC_SIZE = 8;
// Every member header is exactly this long.
constexpr int HEADER_SIZE = 60;
// The longest name area a reader accepts behind "#1/".
constexpr int LONG_NAME_MAX = 255;

// The header of the member read last.
struct MemberHeader {
    int32_t data_size;      // data length: size field less the name area
    int32_t date;           // seconds since the epoch
    int32_t long_name_len;  // name area length behind "#1/"; 0 for a short name
    int32_t gid;
    int32_t uid;
    uint16_t mode;          // low 16 bits of the octal mode field
    char member_name[256];  // NUL-terminated; for a long name the name area as read
};

extern MemberHeader member_header;

// Raw text of the header read or formatted last (60 bytes and a NUL).
extern char header_buf[HEADER_SIZE + 1];

// The open archive. It is read with positioned reads at cursor, so the
// descriptor's own file position means nothing.
struct Archive {
    int fd;
    off_t length;        // the length when it was opened
    off_t cursor;        // where the next header (or the current data) is read
    off_t member_start;  // where the member read last begins: its header
    dev_t device;        // the file's identity, for telling it from others
    ino_t inode;
    bool unnamed;        // made by this run, named only by archive_settle
    char name_at[PATH_MAX];       // an unnamed archive's name to be
    char journal_path[PATH_MAX];  // "" when no journal can be kept
    char journal_dir[PATH_MAX];
    Journal journal;     // the journal of the change under way
};

// Pad flags of a CopyJob.
enum : unsigned {
    COPY_SKIP_SOURCE_PAD = 1,  // read and drop the source's pad byte after the data
    COPY_WRITE_DEST_PAD = 2,   // write a pad byte when the written size field is odd
};

// Output gathered in memory and written in large blocks.
struct OutputBuffer {
    int fd;
    const char *name;  // reported when writing fails
    char *data;
    size_t length;
    size_t size;
    size_t member_max;  // larger member data is written straight, not gathered
};

// Writes out what has been gathered; a failed write ends the run.
void output_flush(OutputBuffer *out);

// One transfer of member data; the names are borrowed. The source is the
// archive, read at its cursor, or else src_fd, read from its file position.
// With gather set (the destination is then gather's descriptor), the data of
// a small member from the archive is gathered there instead of written at
// once.
struct CopyJob {
    Archive *archive;      // the source when not null
    int src_fd;            // the source otherwise
    const char *src_name;  // reported when reading fails; names a fresh member
    int dst_fd;
    const char *dst_name;  // reported when writing fails
    unsigned pad_flags;
    OutputBuffer *gather;
};

// The name under which failures on spool files are reported.
extern const char spool_name[];

// Opens archive_path with flags (O_RDONLY, O_RDWR, optionally O_CREAT),
// creating, locking and checking the magic as needed, and fills *ar; reading
// starts behind the magic. Returns whether this call made the file. A
// missing archive is made where the name leads, also through a symbolic
// link whose target does not exist yet.
bool archive_open(Archive *ar, int flags);

// Closes the archive, releasing its lock.
void archive_close(Archive *ar);

// Begins a change of the archive, whose length is now length, that
// overwrites the given stretches of its contents and may change its
// length: a journal, when one can be
// kept, makes the change recoverable whatever ends the run. A new archive
// not yet named needs none.
void archive_change_begin(Archive *ar, off_t length, const JournalExtent *extents,
                          int32_t count);

// Ends the change: the archive is made durable, and the journal removed;
// an archive made by this run gets its name. Fails the run (after putting
// the archive back) when that cannot be done.
void archive_settle(Archive *ar);
// The same, reporting failure as -1 with errno instead.
int archive_try_settle(Archive *ar);

// Puts the archive back as it was before archive_change_begin, from the
// journal (best effort, for a change that failed part-way). Without a
// journal it does nothing: the caller's own undo has done it.
void archive_change_undo(Archive *ar);

// Takes the exclusive lock on fd, waiting for a busy one within the run's
// lock budget (ten seconds in all). 0, or -1 with errno (EAGAIN when the
// budget is spent).
int lock_take(int fd);

// Reads the next header into member_header; 1 when read, 0 at the end.
int header_read(Archive *ar);

// Moves the read position past the current member.
void member_skip(Archive *ar);

// Checks that the data and pad byte of the member just read lie within the
// archive, as a copy would need them, and moves the read position past it.
// Returns where its data ends; *pad_is_newline tells, for an odd member,
// whether its pad byte is the newline the format asks for.
off_t member_pass(Archive *ar, bool *pad_is_newline);

// Writes one whole member to job->dst_fd: a fresh one from job->src_fd when
// st (the source's fstat) is given, else a copy of the member just read.
// Returns the number of bytes written.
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

// A stretch in which the archive on disk is not whole. From guard_begin to
// guard_end every signal that can be held is held back, and takes effect
// at guard_end, with the archive whole again; a fatal report (error,
// bad_format) within the stretch first calls undo(context), which puts the
// archive back as it was. Nothing that may wait without bound on something
// outside the archive belongs in such a stretch. Stretches do not nest.
void guard_begin(void (*undo)(void *), void *context);
void guard_end();
// Whether a signal held back waits to take effect at guard_end.
bool guard_signal_waiting();

// The largest file this run may write (the file-size limit), or -1 for no
// limit. Writes that would reach past it fail with EFBIG.
off_t file_size_limit();

// Output gathered in out goes out before any fatal report, so that what
// reaches standard output and standard error keeps its order; null to clear.
void before_report(OutputBuffer *out);

// Reports name with the current errno's text ("ar: name: text") and exits 1,
// after the undo of a guarded stretch under way.
[[noreturn]] void error(const char *name);

// Reports archive_path with the text for EINVAL and exits 1, after the undo
// of a guarded stretch under way.
[[noreturn]] void bad_format();
