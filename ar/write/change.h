// Changing an archive: the order in which a change makes itself
// recoverable, writes and commits, its one undo, and the making of a new
// archive that no other run sees before it is complete.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "ar/archive/archive.h"
#include "ar/base/failure.h"
#include "ar/safety/journal.h"

// Makes the missing archive ar->path where its name leads, marked as being
// made, which other runs take for missing until its change commits (a
// writer waits for its lock); warns "creating archive" and fills *ar. False
// when another run made it meanwhile: the caller opens it then.
bool archive_create(Archive *ar);

// Begins a change of the open archive, whose length is ar->length, that
// overwrites the given stretches of its old contents and ends at
// new_length. An append (no stretch) marks the archive with its old
// length; any other change first makes its journal durable under its name
// and marks the archive with the journal's nonce (without a journal, the
// mark alone: the run can undo what it sees fail, a crash leaves the mark).
// From here until change_commit signals are held back, and a fatal report
// undoes the change. Does nothing when a change is under way already.
void change_begin(Archive *ar, off_t new_length, const JournalExtent *extents, int32_t count);

// The change's own undo where it keeps no journal (a rewrite's undo
// spool, an append's cut-back to its last whole member): pushed above the
// change's entry in this run's undo (ar/base/failure.h), in place of any
// own undo it had; it returns true when the archive is whole again, and
// the change's entry then clears the mark.
void change_own_undo(Undo undo);

// Whether a change is under way.
bool change_under_way();

// Commits the change that went through: the archive durable, its mark
// cleared durably, the journal removed; the name of an archive this run
// made is made durable too. Fails the run (after the undo) when that cannot be done. Signals
// held back take effect here.
void change_commit(Archive *ar);
