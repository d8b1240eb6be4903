// What a change that stopped part-way leaves behind (the mark in the
// archive's first bytes, the journal beside its name) and what the next run
// does with it. Every operation comes through here before it reads a
// member header.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "ar/format.h"
#include "ar/journal.h"

// How a run holds the archive.
enum class Role {
    writer,  // open for writing, locked
    reader,  // open for reading only, unlocked
    ranlib,  // -s alone: locked, but what the file holds is ranlib's business
};

// The archive as a reader is to read it once this has been dealt with.
struct Found {
    Opening opening;  // magic, or other for a file that is no archive (ranlib only)
    off_t length;     // the old archive's length
    Journal journal;  // a journal whose saved bytes stand for the archive's; fd -1 for none
    bool append;      // an append is under way behind length
    FileStamp stamp;  // the archive's when it was looked at
    uid_t owner;
};

// Looks at the archive open on fd and at what is under its journal's name
// journal_path (null where no journal can be kept), and puts right what a
// stopped change left: a change whose maker is gone is undone, from its
// journal or, for an append, by cutting the archive back; a journal that
// can never apply (another file's, or one of a change that is over) is
// removed. A reader undoes only through a descriptor of its own that it
// can write and lock, proven to be the same file; where it cannot, or the
// change's maker is still at work, it reads the old archive through the
// journal. Ends the run for a file under the journal's name that is not a
// journal this run may trust ("not a journal of ..., left alone") and for
// a mark whose journal is not there ("an unfinished change; ...").
void recover(int fd, const char *journal_path, Role role, Found *found);

// A missing archive: a trusted journal its name left (of an archive being
// made, or of one since removed) goes, once its maker is gone.
void recover_missing(const char *journal_path);
