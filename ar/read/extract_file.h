// The file one member is extracted to, from its open to its close: a run
// that fails or is stopped part-way leaves the file as it found it, not a
// partial one.
#pragma once

#include <sys/types.h>

#include "ar/archive/archive.h"

// Opens name for the data of the member in member_header: created with
// mode 0200 when missing, otherwise opened as it is and, a regular
// file, emptied after its old contents, mode and times have been kept
// aside. The archive itself (under whatever name) is refused while it is
// still whole, and so is a journal the archive is read through. From here signals are held back, and until
// extract_file_finish a fatal report first undoes what the open changed.
// Returns the descriptor, or -1 after the warning (signals free then).
int extract_file_open(const Archive *ar, const char *name);

// The member is in the file: closes it and lets go of the old contents.
// Signals stay held back until extract_file_release.
void extract_file_finish();

// Lets signals held back since the last file's open take effect, with every
// file whole; nothing while a file is open.
void extract_file_release();

// Undoes what the open extraction changed (a file the run made goes; one
// that was there gets its old contents, mode and times again) and ends the
// hold on signals; with no extraction open, only the latter.
void extract_file_undo();
