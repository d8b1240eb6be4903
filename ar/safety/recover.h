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
    bool missing;     // an archive being made, or whose making stopped: there is none
    off_t length;     // the old archive's length
    Journal journal;  // a journal whose saved bytes stand for the archive's; fd -1 for none
    FileStamp stamp;  // the archive's when it was looked at
    int64_t count;    // its count of changes in place, read after its first
                      // bytes (ar/safety/count.h); COUNT_NONE: none
};

// Looks at the archive open on fd (archive: its name as typed; place:
// where its journals live, null where none can be kept) and recovers what
// a stopped change left, deciding only from what the mark and the journal
// carry: a change whose mark carries a whole journal's nonce and whose
// maker is gone is undone from that journal; an append whose mark's length
// ends a run of whole members is cut back to it; an archive whose making
// stopped is removed, and found missing. A reader undoes only through a
// descriptor of its own that it can write and lock, proven to be the same
// file; where it cannot, or the change's maker is still at work, it reads
// the old archive through the journal. A journal goes only once it is
// proven spent. Every other state ends the run with its own message, the
// file left as it is.
void recover(int fd, const char *archive, const JournalPlace *place, Role role, Found *found);
