// The archive as a run sees it. A writer, which holds the lock, reads the
// file as it is. A reader takes no lock and reads the old archive, the one
// that was there when it began, whatever writers do meanwhile: bytes a
// change overwrites come from the change's journal, and a look tells
// whether what was read since the last look is still the old archive's.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "ar/base/format.h"
#include "ar/safety/count.h"
#include "ar/safety/journal.h"
#include "ar/safety/recover.h"

// Starts seeing the archive open on fd, as recover found it (place: where
// its journals live, null for none). A writer reads the file as it is; a
// reader reads the old archive found describes (its journal is taken over)
// and watches for changes.
void view_begin(int fd, Role role, const JournalPlace *place, Found *found);
void view_end();

// Up to len bytes of the archive at offset, as pread would give them, from
// the old archive's sources.
ssize_t view_fetch(char *buf, size_t len, off_t offset);

// The archive's length as this run sees it.
off_t view_length();

// What a reader's look found, where it is decided, and what the walk of a
// reading operation (ar/read/ops.cc, walk_until_whole) does with it:
//
//   outcome    decided by view_look when                 the walk
//   unchanged  nothing wrote the archive since the last  goes on; what it
//              look, or only appends, or a change whose  read stands, and
//              journal covers nothing read since         may leave
//   again      a change began whose journal holds bytes  starts again from the
//              read since the last look                  front over the same
//                                                        old archive, now
//                                                        through the journal;
//                                                        members handled for
//                                                        good are passed over
//   afresh     the old archive is gone unseen (a change  starts again on the
//              came and went): the view now sees the     archive as it is now
//              archive as it is                          if nothing has left
//                                                        the process yet, else
//                                                        fails as for lost
//   lost       no archive can be told any more: too      fails with "changed
//              many changes, or one without a journal    while being read"
//
// Every step of the walk that may look returns the Look it got; nothing
// else carries it.
enum class Look { unchanged, again, afresh, lost };

// Looks at the archive (one fstat where the stamp alone witnesses and
// nothing wrote it); a writer's view is always unchanged.
Look view_look();

// Whether a reader should look now: its last look is older than the
// interval at which a running reader looks. Asked by the walk at every
// member; reads the clock only now and then.
bool view_look_due();

// Whether nothing has been read since the last look that found the
// archive unchanged.
bool view_settled();

// Whether the file (device, inode) is one the view reads the old archive
// from: a journal it reads through.
bool view_reads_from(dev_t device, ino_t inode);

// A reader's look, as a table: what it read now, what it goes by, and the
// row that decides.
struct LookFacts {
    FileStamp stamp;          // the archive's change time and length
    Opening opening;          // its first bytes
    uint64_t value;           // the mark's value
    int64_t count;            // its count of changes in place; COUNT_NONE: none (or not
                              // asked for, where the stamp witnesses)
    bool journal;             // "!~": the journal the mark names is there, whole and checked
    bool journal_is_top;      // ... and it is the one read through last
    int64_t journal_count;    // ... the count its change began from
    FileStamp journal_before; // ... and the stamp
};
struct LookBasis {
    bool counted;        // the archive keeps a count: it is the witness
    int64_t count;       // the count the old archive stands at once the changes read through end
    FileStamp seen;      // the stamp at the last look
    off_t length;        // the old archive's length
    bool top;            // a journal is read through
    bool top_ended;      // its change ended, leaving the stamp top_after (asked only where
                         // the stamp witnesses)
    FileStamp top_after;
    bool room;           // another journal can be taken on
};
// The rows, in the order look_row tries them:
//
//   "!-" (no journal to read through)                         lost
//   no count where there was one                              afresh
//   "!~", its journal missing or failing its checks           lost
//   "!~", the journal read through last                       settle
//   "!~", a journal whose change began from the witness as
//         last seen (and room for it)                         take
//   "!~", any other journal                                   afresh
//   the magic, or "!+" from the old length on, the witness
//         as last seen (or, by the stamp, as the change read
//         through last left it)                               settle
//   anything else                                             afresh
enum class LookRow { settle, take, afresh, lost };
LookRow look_row(const LookFacts &now, const LookBasis &basis);
