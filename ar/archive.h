// The archive file layer: the only code that touches the bytes of an
// archive. Every function here either succeeds or ends the run with one
// message and status 1.
#pragma once

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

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

// Where the member read last begins in the archive (its header) and the
// offset of the next header.
extern off_t member_offset;
extern off_t archive_cursor;

// Pad flags of a CopyJob.
enum : unsigned {
    COPY_SKIP_SOURCE_PAD = 1,  // read and drop the source's pad byte after the data
    COPY_WRITE_DEST_PAD = 2,   // write a pad byte when the written size field is odd
};

// One transfer of member data; the names are borrowed.
struct CopyJob {
    int src_fd;            // the open archive is read at archive_cursor
    const char *src_name;  // reported when reading fails; names a fresh member
    int dst_fd;
    const char *dst_name;  // reported when writing fails
    unsigned pad_flags;
};

// The name under which failures on spool files are reported.
extern const char spool_name[];

// Opens archive_path with flags (O_RDONLY, O_RDWR, optionally O_CREAT),
// creating, locking and checking the magic as needed. Reading starts
// behind the magic. *created (may be null) tells whether this call made
// the file.
int archive_open(int flags, bool *created);

// The archive's length when it was opened.
off_t archive_length();

// Closes the archive, releasing its lock.
void archive_close(int fd);

// Reads the next header into member_header; 1 when read, 0 at the end.
int header_read(int fd);

// Writes one whole member to job->dst_fd: a fresh one from job->src_fd when
// st (the source's fstat) is given, else a copy of the member just read.
// Returns the number of bytes written.
int64_t member_put(const CopyJob *job, const struct stat *st);

// Copies count bytes from src to dst, then applies the job's pad flags.
void body_copy(const CopyJob *job, int64_t count);

// Moves the archive's read position past the current member.
void member_skip(int fd);

// A new, empty, already unlinked file for reading and writing.
int spool_create();

// Opens a file operand for a fresh member and checks that it can become one.
// Returns the descriptor with *st filled, or -1 after a warning ("%s" with
// the operand and the system's text) for a file that must not go in: one
// that cannot be opened or queried, a directory (EISDIR), a name the reader
// would reject (EINVAL, ENAMETOOLONG) or a size beyond the size field
// (EFBIG).
int member_source_open(const char *operand, struct stat *st);

// Holds back SIGINT, SIGTERM, SIGHUP and SIGQUIT while the archive is not
// whole; critical_end lets a held-back signal take effect.
void critical_begin();
void critical_end();

// Registers what error and bad_format run before they report (the undo of
// a rewrite, the cut-back of an append); null to clear.
void archive_on_failure(void (*undo)());

// Reports name with the current errno's text ("ar: name: text") and exits 1.
[[noreturn]] void error(const char *name);

// Reports archive_path with the text for EINVAL and exits 1.
[[noreturn]] void bad_format();
