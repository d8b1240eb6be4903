// The journal of a change in place: a file beside the archive that holds
// what the change needs to put the archive back as it was: the archive's
// identity, its old and new length, its count of changes in place and its
// stamp when the change began, and the old bytes of every stretch the
// change overwrites. The order in which a change writes the journal, marks
// the archive and removes both again is in ar/write/change.cc; this room is
// the journal's format, its names and its checks.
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

// What a reader compares where the archive keeps no count of changes: its
// change time and its length.
struct FileStamp {
    int64_t sec;
    int64_t nsec;
    int64_t size;
};
FileStamp stamp_of(const struct stat *st);
bool same_stamp(const FileStamp &a, const FileStamp &b);

// Where the journals of an archive go: the directory the archive really is
// in, and the usual name of its journal there.
struct JournalPlace {
    char dir[PATH_MAX];    // "" when no journal can be kept
    char usual[PATH_MAX];  // dir/<the archive's name>-journal
};

// The journal place of the archive whose real path (all links followed)
// is real_path; no place when it would not fit. The archive's part of the
// names is shortened where a journal's name would be longer than a name
// may be.
void journal_place(const char *real_path, JournalPlace *place);

// The name of the journal of a change that carries nonce, where the usual
// name is taken: the usual name, "." and the nonce in 12 hex digits.
void journal_nonce_name(const JournalPlace &place, uint64_t nonce, char *out, size_t size);

// The nonce of a change of the archive id from old_length to new_length
// whose saved stretches have the checksums given, drawn with salt (a
// journal of version 2 has none). A journal's nonce is this function of its
// own header's fields, so a mark that carries it names that journal and no
// other, wherever either file now lives.
uint64_t journal_nonce(const FileIdentity *id, off_t old_length, off_t new_length,
                       uint64_t table_sum, uint64_t data_sum, uint32_t version, uint64_t salt);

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
    int dir_fd;            // its directory, while this run may name or unname it
    char path[PATH_MAX];   // its name; "" while it has none
    char temporary[PATH_MAX];  // the name it is written under where files without a name cannot be made
    uint64_t nonce;        // the value of the archive's mark during its change
    uint64_t salt;         // what the nonce is drawn from besides the change
    off_t old_length;
    off_t new_length;
    int32_t count;
    JournalStretch *stretches;
    uint64_t data_sum;
    uint64_t table_sum;
    FileStamp before;      // the archive as the change found it
    int64_t count_before;  // its count of changes in place then; COUNT_NONE: none
    dev_t device;          // the journal file itself, to know it again
    ino_t inode;
    uid_t owner;           // the journal file's owner
    FileIdentity names;    // the archive its header names (a hint, never a reason)
};

// No journal.
void journal_none(Journal *j);

// Whether a failure to make a journal (errno e) only means that none can
// be made here, so that a change goes on without one: no room, no write
// access, no locks, a name too long, the file-size limit. Other failures
// (an I/O error) end the run.
bool journal_refused(int e);

// What a journal is written for: the archive's file and what its change
// does to it.
struct JournalChange {
    int archive_fd;
    FileIdentity archive;          // the archive's identity, which the header names
    const struct stat *st;         // the archive's status: its owner, group and mode
    const JournalPlace *place;     // where the journal goes
    FileStamp before;              // the archive as the change found it
    int64_t count_before;          // its count of changes in place, or COUNT_NONE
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

// Writes the journal of a change, locked, whole and durable, as a file
// without a name in the place's directory (or, where the file system makes
// none, under a temporary name of its own): the archive's identity, stamp,
// count, old and new length, the old bytes of the stretches (shared with
// the archive where the file system can clone blocks, else copied), and
// the nonce the archive's mark is to carry (j->nonce), which is drawn from
// all of these. Readable by whoever may read the archive. Leaves nothing
// behind unless it is made.
JournalWrite journal_write(Journal *j, const JournalChange &c);

// Gives a written journal its name and makes the name durable: the usual
// one where it is free, else the name of its nonce, drawing a fresh nonce
// while that name is taken. 0, or -1 with errno; without a durable name the
// journal is no journal, and it has no name on return.
int journal_link(Journal *j, const JournalPlace &place);

// Puts the stretches a journal saved back into the archive and gives it
// the old length, then syncs it. false when a write failed.
bool journal_undo(const Journal *j, int archive_fd);

// Whether a journal can stand for the archive whose length is now size:
// the length is one its change could have left, every byte of the old
// length the archive no longer has is saved, and the saved bytes are those
// the journal was written with. Checked before it is read through or
// undone from.
bool journal_check(const Journal *j, off_t size);

// Removes the journal's name once its change has ended, first leaving the
// archive's stamp in it (from archive_now, its status as the change ended,
// where known) for readers that hold it open, and closes it.
void journal_remove(Journal *j, const struct stat *archive_now);

// The stamp a journal's change left when it ended; false while it has none.
bool journal_after(const Journal *j, FileStamp *after);

// Closes a journal without touching its name.
void journal_close(Journal *j);

// What a run finds under a journal's name.
enum class JournalLook {
    none,        // no file of that name
    unreadable,  // a file this user may not read (errno tells why)
    foreign,     // a file that can be no journal: not a regular file of one
                 // link, or writable by others than its owner
    untrusted,   // a file of an owner who may not write the archive
    damaged,     // a file of an owner who may, whose header or table does not check
    change,      // a journal of a change: *j holds its header and table
};

// Opens the file at path without following a link or waiting on a FIFO and
// checks it against the archive whose status is archive: a regular file
// with one link that only its owner may write, owned by root, by the
// archive's owner, by the user who runs, or by a user who may write the
// archive (trusting that one's journal gives them nothing they do not have
// already); then its header (its checksum, and the nonce its fields give)
// and its table (its checksum, stretches in order within the old length
// and within the file). For change and damaged, *j holds it open with what
// it says; for untrusted too, with what its header says, for the message
// only. Where the files sit decides nothing here: a journal belongs to
// the archive whose mark carries its nonce.
JournalLook journal_look(const char *path, const struct stat &archive, Journal *j);

// The journal of the change whose mark carries nonce: the file under the
// place's usual name, or under the nonce's name, whose nonce it is. none
// when neither holds it; otherwise what the look at the name found (a file
// that may not be trusted, or is damaged, counts where no other does).
JournalLook journal_of_mark(const JournalPlace &place, uint64_t nonce,
                            const struct stat &archive, Journal *j);

// Whether the journal's header names the file open on fd (whose fstat is
// st): the same file system, inode and, where both are known, generation
// and birth time.
bool journal_names(const Journal *j, int fd, const struct stat *st);

// Whether the journal's stretches meet the stretch [offset, offset + length).
bool journal_covers_any(const Journal *j, off_t offset, int64_t length);
