// Paths: where a missing archive is made, and where an archive's journals
// live.
#pragma once

#include <cstddef>

#include "ar/safety/journal.h"

// Where a missing archive is made: where path leads, following symbolic
// links whose targets do not exist yet.
const char *creation_path(const char *path);

// Where the journals of the archive at path (for an archive to be made,
// the path it is made at) live; none (dir "") when that cannot be found.
void find_journal_place(const char *path, bool exists, JournalPlace *place);
