// What a change that stopped part-way leaves behind (the mark in the
// archive's first bytes, the journal beside its name) and what the next run
// does with it. Every operation comes through here before it reads a
// member header.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "ar/base/format.h"
#include "ar/safety/journal.h"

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
    int64_t count;    // its count of changes in place, read just before the
                      // stamp (ar/safety/count.h); -1: none
    uid_t owner;
};

// Looks at the archive open on fd (archive: its name as typed) and at its
// journal's names (journal_path and, for a change's mark, the name a
// journal of that change is kept under when moved aside; null where no
// journal can be kept), and recovers what a stopped change left, deciding only from what the mark and
// the journal carry: a change whose mark carries a whole journal's nonce
// and whose maker is gone is undone from that journal; an append whose
// mark's length ends a run of whole members is cut back to it. A reader
// undoes only through a descriptor of its own that it can write and lock,
// proven to be the same file; where it cannot, or the change's maker is
// still at work, it reads the old archive through the journal. A journal
// goes only once it is proven spent. Every other state ends the run with
// its own message, the file left as it is.
void recover(int fd, const char *archive, const char *journal_path, Role role, Found *found);

// A missing archive: a journal of creation its name left goes once its
// maker is gone (it saves nothing); a journal of a change stays, for the
// archive it belongs to, wherever that now is.
void recover_missing(const char *journal_path);

// Makes the journal's name free for a journal of this run: waits for a
// journal whose maker still works, removes one proven spent (a journal of
// creation whose maker is gone; the journal of the archive open on
// archive_fd, which carries no mark), and moves any other aside under its
// nonce's name, saying so. Ends the run for a file there that is no journal
// it may trust. Returns whether it waited for a maker.
bool journal_name_free(const char *archive, const char *journal_path, int archive_fd,
                       uid_t owner);
