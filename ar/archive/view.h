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
// the old archive's sources. After a look inside it that found a change
// (a reader looks now and then while it reads), nothing: the walk's next
// view_look says what happened.
ssize_t view_fetch(char *buf, size_t len, off_t offset);

// The archive's length as this run sees it.
off_t view_length();

// What a reader's look found.
enum class Look {
    unchanged,  // all read since the last look is the old archive's
    again,      // a change began whose journal holds bytes read since the
                // last look: the old archive, now through its journal, is to
                // be read again from where the walk last stood unchanged
    afresh,     // the old archive is gone unseen (a change came and went):
                // the view now sees the archive as it is, to be read anew
    lost,       // no archive can be told any more: too many changes, or a
                // change that keeps no journal
};

// Looks at the archive (one fstat when nothing wrote it); a writer's view
// is always unchanged. What a look inside view_fetch found comes first.
Look view_look();

// Whether nothing has been read since the last look that found the
// archive unchanged.
bool view_settled();
