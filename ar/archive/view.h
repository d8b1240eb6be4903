// The archive as a run sees it. A writer, which holds the lock, reads the
// file as it is. A reader takes no lock and reads the old archive, the one
// that was there when it began, whatever writers do meanwhile: bytes a
// change overwrites come from the change's journal, and a look tells
// whether what was read since the last look is still the old archive's.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "ar/safety/recover.h"

// Starts seeing the archive open on fd, as recover found it. A writer reads
// the file as it is; a reader reads the old archive found describes (its
// journal is taken over) and watches for changes.
void view_begin(int fd, Role role, const char *journal_path, Found *found);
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

// Looks at the archive (one fstat when nothing wrote it); a writer's view
// is always unchanged.
Look view_look();

// Whether a reader should look now: its last look is older than the
// interval at which a running reader looks. Asked by the walk at every
// member; reads the clock only now and then.
bool view_look_due();

// Whether nothing has been read since the last look that found the
// archive unchanged.
bool view_settled();
