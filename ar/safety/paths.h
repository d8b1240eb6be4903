// Paths: the directory of a name, where a missing archive is made, and
// where an archive's journal lives.
#pragma once

#include <cstddef>

// The directory part of path ("." for a bare name) into dir; false when it
// does not fit.
bool directory_of(const char *path, char *dir, size_t size);

// Where a missing archive is made: where path leads, following symbolic
// links whose targets do not exist yet.
const char *creation_path(const char *path);

// Where the journal of the archive whose real path (or, for an archive to
// be made, whose path) is given lives: its name and its directory, each
// PATH_MAX bytes; none ("") when that cannot be found.
void find_journal_place(const char *path, bool exists, char *journal_path, char *journal_dir);
