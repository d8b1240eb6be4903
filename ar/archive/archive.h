// The open archive: opening an existing one (locking a writer's, putting
// right what a stopped change left), reading its member headers in turn,
// and passing its members. Every function here either succeeds or ends the
// run with one message and status 1.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "ar/base/format.h"
#include "ar/safety/journal.h"

// The open archive. It is read with positioned reads at cursor, through
// the view (ar/archive/view.h), so the descriptor's own file position means
// nothing.
struct Archive {
    const char *path;    // the name as typed: what every message names
    int fd;
    off_t length;        // the length as this run reads it: a reader's, the old archive's
    off_t cursor;        // where the next header (or the current data) is read
    off_t member_start;  // where the member read last begins: its header
    dev_t device;        // the file's identity, for telling it from others
    ino_t inode;
    FileIdentity identity;
    JournalPlace place;  // where its journals live; dir "" when none can be kept
    Journal journal;     // the journal of this run's change
};

// Opens the existing archive path for reading (O_RDONLY: no lock) or for
// reading and writing (O_RDWR: locked), recovers what a stopped change
// left, checks that it is an archive and fills *ar; reading starts behind
// the magic. A missing archive ends the run; so does one still being made,
// which is missing until its making commits.
void archive_open(Archive *ar, const char *path, int flags);

// The same, but a missing archive (ENOENT) returns false, with ar->path
// set, for a writer that may make it; what a making that stopped left (an
// archive marked "!*") is removed then where this run may write it.
bool archive_open_existing(Archive *ar, const char *path, int flags);

// Fills *ar for an archive this run has just made, open and locked on fd.
void archive_adopt(Archive *ar, int fd);

// For a run that walks the archive's headers: where its pages are not in
// the page cache (an archive that shares its blocks with a copy has none of
// the copy's; one not read since the machine started), its front is read in
// at once, in order, rather than a header at a time, each read waiting for
// the disk; what is read changes nothing, only when it arrives. Quick
// append reads no header and does without.
void archive_read_in(const Archive *ar);

// Closes the archive, releasing its lock.
void archive_close(Archive *ar);

// -s alone: recovers what a stopped change left in the archive at path,
// where this run may, before ranlib gets it.
void archive_recover_for_ranlib(const char *path);

// Up to len bytes of the archive at offset, as pread would give them,
// through the read-ahead window.
ssize_t archive_read(const Archive *ar, void *buf, size_t len, off_t offset);


// What reading the next header found.
enum class HeaderRead {
    member,  // member_header filled, the cursor at the member's data
    end,     // no byte at all: the end of the archive
    bad,     // a header or long name cut short or malformed
    failed,  // the read failed (errno tells why)
};
// Reads the next header into member_header, failing with a return value
// (the readers, which first look whether the archive changed).
HeaderRead header_next(Archive *ar);

// header_next where the read-ahead window holds the header and its long
// name whole and they describe a member: true then; otherwise false, and
// the cursor has not moved.
bool header_next_held(Archive *ar);

// Forgets what the read-ahead window holds: the archive's bytes are about
// to change.
void archive_forget_window();
// Reads the next header into member_header; 1 when read, 0 at the end.
int header_read(Archive *ar);

// Moves the read position past the current member, as far as its header
// says, whether or not its data is there.
inline void member_skip(Archive *ar)
{
    const MemberHeader &h = member_header;
    ar->cursor += static_cast<off_t>(h.data_size) + ((h.data_size + h.long_name_len) & 1);
}

// Checks that the data and pad byte of the member just read lie within the
// archive, as a copy would need them, and moves the read position past it.
// Returns where its data ends; *pad_is_newline tells, for an odd member,
// whether its pad byte is the newline the format asks for.
off_t member_skip_checked(Archive *ar, bool *pad_is_newline);

// The warning that the archive is being made, unless -c.
void warn_creating(const Archive *ar);
