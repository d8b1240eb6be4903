// The journal beside the archive: a file of its own, named after the
// archive's real path with "-journal" behind it, that holds what a change
// in place needs to put the archive back as it was: the archive's identity,
// its old and new length, and the old bytes of every stretch the change
// overwrites. The order in which a change writes the journal, marks the
// archive and removes both again is in ar/write/change.cc; this file is the
// journal's format and its checks.
#pragma once

#include <climits>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

// The most stretches a journal holds: far more than any change makes (its
// stretches are merged), and a table that fits in memory on every host.
constexpr int32_t JOURNAL_STRETCHES_MAX = int32_t{1} << 20;

// One stretch of the old archive that a change overwrites.
struct JournalExtent {
    off_t offset;
    int64_t length;
};

// What tells a file from any later file that gets its inode number: the
// file system (its id, which outlives a change of device number), the inode
// and, where the file system keeps them, the inode's generation and birth
// time.
struct FileIdentity {
    uint64_t volume;
    uint64_t inode;
    uint64_t generation;
    int64_t birth_sec;
    int64_t birth_nsec;
    uint32_t known;  // IDENTITY_GENERATION | IDENTITY_BIRTH
};
enum : uint32_t { IDENTITY_GENERATION = 1, IDENTITY_BIRTH = 2 };

// The identity of the file open on fd, whose fstat is st.
void identity_of(int fd, const struct stat *st, FileIdentity *id);

// What a reader compares to see whether the archive was written: its change
// time and its length.
struct FileStamp {
    int64_t sec;
    int64_t nsec;
    int64_t size;
};
FileStamp stamp_of(const struct stat *st);
bool same_stamp(const FileStamp &a, const FileStamp &b);

// A stretch as the journal keeps it: where it lies in the archive, and
// where its saved bytes begin in the journal.
struct JournalStretch {
    off_t offset;
    int64_t length;
    off_t at;
};

// A journal this run holds open: the one it writes for its own change, or
// one it found and checked. fd is -1 when there is none.
struct Journal {
    int fd;
    int dir_fd;           // its directory, while this run may name or unname it
    char path[PATH_MAX];  // its name; "" while it has none
    bool creation;        // the journal of an archive being made
    uint64_t nonce;       // the value of the archive's mark during its change
    off_t old_length;
    off_t new_length;
    int32_t count;
    JournalStretch *stretches;
    uint64_t data_sum;
    FileStamp before;     // the archive as the change found it
    dev_t device;         // the journal file itself, to know it again
    ino_t inode;
    uid_t owner;          // the journal file's owner
    FileIdentity names;   // the archive its header names (a hint, never a reason)
};

// No journal.
void journal_none(Journal *j);

// The journal's name for the archive whose real path (all links followed)
// is real_path; false when it would not fit.
bool journal_name(const char *real_path, char *path, size_t path_size);

// Whether a failure to make a journal (errno e) only means that none can
// be made here, so that a change goes on without one: no room, no write
// access, no unnamed files, no locks, a name too long, the file-size limit. Other
// failures (an I/O error) end the run.
bool journal_refused(int e);

// What a journal is written for: the archive's file and what its change
// does to it.
struct JournalChange {
    int archive_fd;
    FileIdentity archive;          // the archive's identity, which the header names
    const char *dir;               // where the journal goes: the archive's directory
    FileStamp before;              // the archive as the change found it
    off_t old_length;
    off_t new_length;
    const JournalExtent *extents;  // the stretches it overwrites, in order
    int32_t count;
};

// What writing a journal came to.
enum class JournalWrite {
    made,                // *j holds it
    not_made,            // no journal could be written (errno; journal_refused tells
                         // whether that only means none can be made there)
    archive_unreadable,  // a read of the archive failed (errno)
    archive_short,       // the archive ended inside a stretch
};

// Writes the journal of a change as an unnamed file in its directory,
// locked, whole and durable: the archive's identity, its stamp, its old and
// new length, the old bytes of the stretches (shared with the archive where
// the file system can clone blocks, else copied) and the nonce the
// archive's mark is to carry (j->nonce), which is drawn from all of these,
// so that the same change of the same archive gets the same one. Leaves
// nothing behind unless it is made.
JournalWrite journal_write(Journal *j, const JournalChange &c);

// The nonce of a change of the archive id from old_length to new_length
// whose saved stretches have the checksums given. A journal's nonce is
// this function of its own header's fields, so a mark that carries it
// names that journal and no other, wherever either file now lives.
uint64_t journal_nonce(const FileIdentity *id, off_t old_length, off_t new_length,
                       uint64_t table_sum, uint64_t data_sum);

// Gives a written journal the name path and makes the name durable. 0, or
// -1 with errno (EEXIST: a file of that name is there); without a durable
// name the journal is no journal, and it has no name on return.
int journal_link(Journal *j, const char *path);

// Writes the journal of a new archive, whose unnamed file has the identity
// id, and names it path, so that other runs that would make the archive
// wait. 0; 1 when it cannot be made (the archive is then made without one);
// -1 with errno EEXIST when a file of that name is there; 2 with errno for
// any other failure.
int journal_begin_creation(Journal *j, const char *path, const char *dir, const FileIdentity *id);

// Puts the stretches a journal saved back into the archive and gives it
// the old length, then syncs it. false when a write failed.
bool journal_undo(const Journal *j, int archive_fd);

// Whether the saved bytes are those the journal was written with.
bool journal_data_intact(const Journal *j);

// Removes the journal's name, first leaving after (when given) in it for
// readers that hold it open, and closes it.
void journal_remove(Journal *j, const FileStamp *after);

// The stamp a journal's change left when it ended; false while it has none.
bool journal_after(const Journal *j, FileStamp *after);

// Closes a journal without touching its name.
void journal_close(Journal *j);

// What a run finds under the journal's name.
enum class JournalLook {
    none,        // no file of that name
    unreadable,  // a file this user may not read (errno tells why)
    foreign,     // a file that is no journal this run may trust: left alone
    untrusted,   // a well-formed journal of an owner this run may not trust
    damaged,     // a journal whose header checks but whose table does not
    creation,    // a trusted journal of an archive being made
    change,      // a trusted journal of a change: *j holds its header and table
};

// Opens the file at path without following a link or waiting on a FIFO and
// checks it: a regular file with one link and no permission bits for group
// or others, whose header carries its checksum and the nonce its fields
// give; then its owner (root, owner or the running user) and its table
// (its checksum, stretches in order within the old length and within the
// file). For every answer but none, unreadable and foreign, *j holds it
// open with what its header says. Where the files sit decides nothing
// here: a journal belongs to the archive whose mark carries its nonce.
JournalLook journal_look(const char *path, uid_t owner, Journal *j);

// Whether the journal's header names the file open on fd (whose fstat is
// st): the same file system, inode and, where both are known, generation
// and birth time.
bool journal_names(const Journal *j, int fd, const struct stat *st);

// The name a journal of another change is kept under when its own name is
// needed: its path with "." and the nonce in 12 hex digits behind it.
bool journal_aside_name(const char *path, uint64_t nonce, char *out, size_t size);

// Whether the journal's stretches meet the stretch [offset, offset + length).
bool journal_covers_any(const Journal *j, off_t offset, int64_t length);
