// The archive as a run reads it: through a read-ahead window, and for a
// reader, which takes no lock, the old archive whatever writers do
// meanwhile: bytes a change overwrites come from the change's journal, and
// a change that begins while the reader reads is noticed before anything
// read since it began leaves the process.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <sys/types.h>

#include "ar/fileio.h"
#include "ar/recover.h"

// Starts reading the archive open on fd, as recover found it. A writer
// reads the file as it is; a reader reads the old archive found describes
// (its journal is taken over) and watches for changes.
void view_begin(int fd, Role role, const char *journal_path, Found *found);
void view_end();

// Forgets what the window holds: the archive's bytes are about to change.
void view_forget();

// Up to len bytes of the archive at offset, as pread would give them,
// through the window.
ssize_t view_read(void *buf, size_t len, off_t offset);

// Copies len bytes of the archive from *offset on to dst at its file
// position, advancing *offset. final: the bytes leave for good (standard
// output), so a change found later to have met them ends the run.
CopyFault view_copy(off_t *offset, int dst, int64_t len, bool final);

// The archive's length as this run reads it.
off_t view_length();

// For a reader, a point where what it read so far must be the old
// archive's: before output leaves the process, before a member is
// extracted, before a fatal report and at the end. The archive is looked
// at (one fstat when nothing wrote it). A change found since the last look
// whose journal holds all it overwrote extends the old archive's sources,
// and the walk starts again through them where anything read since may
// have met the change; a change that came and went unseen starts the walk
// afresh where nothing has left the process yet. Otherwise the run ends
// with "changed while being read". A restart is a jump to where
// view_restart_at said; the walk there sets its own state again.
void view_check();

// Where a restart jumps (null: none; a restart then ends the run), and what
// throws away the output gathered since the last look (after a look that
// failed, it may hold bytes of no archive).
void view_restart_at(sigjmp_buf *where, void (*discard)());

// Something left the process: a fresh restart can no longer hide it.
void view_delivered();

// Whether the last restart kept the old archive (true) or began afresh
// with the archive as it is now (false).
bool view_restart_kept_archive();
