// Changing an archive: the stretch in which it is not whole, from the
// beginning of a change to its commit or undo, and the making of a new
// archive that no other run sees before it is complete.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "ar/archive.h"
#include "ar/journal.h"

// Makes a new archive for path that no other run can see before it is
// complete: an unnamed file in path's directory, with its magic and its
// lock, that archive_settle names. Its journal of creation tells other runs
// that want to make the same archive to wait. Returns -1 when that is not
// possible here (no support for unnamed files), and -2 when another run
// made the archive meanwhile; any other failure ends the run as the plain
// way would.
int create_unseen(Archive *ar, const char *path, int flags);

// Begins a change of the archive, whose length is now length, that
// overwrites the given stretches of its contents and may change its
// length: a journal, when one can be
// kept, makes the change recoverable whatever ends the run. A new archive
// not yet named needs none.
void archive_change_begin(Archive *ar, off_t length, const JournalExtent *extents,
                          int32_t count);

// Ends the change: the archive is made durable, and the journal removed;
// an archive made by this run gets its name. Fails the run (after putting
// the archive back) when that cannot be done.
void archive_settle(Archive *ar);
// The same, reporting failure as -1 with errno instead.
int archive_try_settle(Archive *ar);

// Puts the archive back as it was before archive_change_begin, from the
// journal (best effort, for a change that failed part-way). Without a
// journal it does nothing: the caller's own undo has done it.
void archive_change_undo(Archive *ar);

// What a fatal report leaves of the open archive: a journaled change not
// undone yet is undone; an archive this run was making is named as it is
// by then, as if it had been named at the start, cut back to its magic.
void archive_abandon(Archive *ar);

// A stretch in which the archive on disk is not whole. From guard_begin to
// guard_end every signal that can be held is held back, and takes effect
// at guard_end, with the archive whole again; a fatal report (error,
// bad_format) within the stretch first calls undo(context), which puts the
// archive back as it was. Nothing that may wait without bound on something
// outside the archive belongs in such a stretch. Stretches do not nest.
void guard_begin(void (*undo)(void *), void *context);
void guard_end();
// Whether a signal held back waits to take effect at guard_end.
bool guard_signal_waiting();
