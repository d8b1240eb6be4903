// The journal beside the archive. A run that changes an archive in place
// first writes, in a file of its own next to the archive, everything needed
// to put the archive back as it was: its identity, its old length and the
// old bytes of every stretch the change overwrites. The journal is durable
// before the archive's first byte changes, and goes only once the changed
// archive is durable. Whatever ends a run in between, a kill or the machine
// stopping, the next run that finds the journal puts the old archive back
// from it alone, without reading the archive's own bytes, which may be
// half written.
//
// A new archive is made as an unnamed file and given its name only when it
// is complete and durable; its journal holds nothing to put back and only
// tells other runs that the archive is being made.
#pragma once

#include <climits>
#include <cstdint>
#include <sys/types.h>

// One stretch of the old archive that a change overwrites.
struct JournalExtent {
    off_t offset;
    int64_t length;
};

// A journal this run holds; fd is -1 when there is none.
struct Journal {
    int fd;
    int dir_fd;          // the directory the journal and the archive are in
    char path[PATH_MAX];
    bool creation;       // the journal of an archive being made
    off_t old_length;
    int32_t extent_count;
    JournalExtent *extents;
    off_t data_at;       // where the saved bytes begin in the journal
};

// No journal.
void journal_none(Journal *j);

// The journal's name for the archive whose real path (all links followed)
// is real_path; false when it would not fit.
bool journal_name(const char *real_path, char *path, size_t path_size);

// What a run finds where the journal of an archive would be.
enum class JournalFound {
    none,       // no journal: nothing to do
    recovered,  // a run that ended part-way left one; all is as before that run
    busy,       // another run holds it, or recovering needs writing
    foreign,    // a file of that name that is no journal of this run's user
};

// Who looks for a journal.
enum class JournalRole {
    writer,   // holds the archive open for writing, and its lock
    reader,   // holds it open for reading only: recovers nothing
    missing,  // the archive does not exist (yet): only its stale journal goes
};

// Looks for the journal of the archive open on archive_fd (st its status;
// unused for a missing archive) and, when a run that ended part-way left
// it, puts the archive back from it and removes it. With may_wait, a
// journal that another run holds is waited for (within the run's lock
// budget) and then looked at again. A writer or reader that finds a file of
// that name that is not a journal of this archive leaves it alone and ends
// the run with a message naming it; for a missing archive that is foreign.
JournalFound journal_recover(const char *path, const char *dir, int archive_fd,
                             const struct stat *st, JournalRole role, bool may_wait);

// Begins a journaled change of the archive open on archive_fd: writes the
// journal at path (in directory dir) with the archive's identity, its
// length and the old bytes of the given stretches, and makes it durable.
// Returns false, leaving nothing behind, when no journal can be made there
// (the directory cannot be written, among others): the change then has
// only the protection of the running process. A file of that name that
// appeared meanwhile ends the run with a message naming it.
bool journal_begin(Journal *j, const char *path, const char *dir, int archive_fd, dev_t device,
                   ino_t inode, off_t old_length, const JournalExtent *extents, int32_t count);

// Begins the journal of an archive being made, whose unnamed file has the
// identity volume and inode. Returns false when another run is making the
// same archive (after waiting for it, within the lock budget); true, with
// no journal, when none can be made there.
bool journal_begin_creation(Journal *j, const char *path, const char *dir, uint64_t volume,
                            ino_t inode);

// What names the file system of fd in a journal: its id where it has one,
// which stays when the device's number changes (another loop or mapper
// device after a restart), else device.
uint64_t journal_volume(int fd, dev_t device);

// Ends a journaled change that went through: makes the archive durable and
// removes the journal, durably. 0, or -1 with errno when that failed; the
// journal is then still there to undo the change.
int journal_finish(Journal *j, int archive_fd);

// Puts the archive back from the journal (the change failed part-way) and
// removes the journal. Best effort: what cannot be put back stays in the
// journal for the next run.
void journal_undo(Journal *j, int archive_fd);

// Removes the journal without looking at the archive (an archive being made
// whose change is complete, or was given up).
void journal_drop(Journal *j);
