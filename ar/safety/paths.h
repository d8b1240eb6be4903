// Paths: the directory of a name, where a missing archive is made, and
// where an archive's journal lives.
#pragma once

#include <cstddef>

#include "ar/safety/journal.h"

// The directory part of path ("." for a bare name) into dir; false when it
// does not fit.
bool directory_of(const char *path, char *dir, size_t size);

// Where a missing archive is made: where path leads, following symbolic
// links whose targets do not exist yet.
const char *creation_path(const char *path);

// Where the journals of the archive at path (for an archive to be made,
// the path it is made at) live; none (dir "") when that cannot be found.
void find_journal_place(const char *path, bool exists, JournalPlace *place);
