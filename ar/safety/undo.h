// Putting an archive back: the one vocabulary of the run whose change
// fails (ar/write/change.cc) and of the next run that finds a change
// stopped part-way (ar/safety/recover.cc). Each step is durable before it
// returns true; where a step fails, the archive keeps its mark, so that the
// next run still sees the unfinished change.
#pragma once

#include <sys/types.h>

#include "ar/safety/journal.h"

// Cuts the archive open on fd back to length, synced.
bool undo_cut_back(int fd, off_t length);

// Writes the magic over the mark and syncs it. Where the sync fails the
// mark (its eight bytes) is written back: after a failed sync the kernel
// may have dropped what it did not write, and the next run must not find a
// magic that the disk never held.
bool undo_clear_mark(int fd, const char *mark);

// The end of a change in place, committed or undone: its bytes are all
// written, so the archive's count of changes moves on where the change was
// counted (readers see that something came and went), and then the mark is
// cleared.
bool undo_clear_mark_counted(int fd, const char *mark, bool counted);

// Puts the old bytes a journal saved back into the archive, gives it its
// old length and syncs it, then clears the mark, counted; the journal goes
// only once all of that is durable, and stays (closed) otherwise.
bool undo_from_journal(int fd, Journal *j, const char *mark);
