// The count of changes in place an archive has had, kept in an extended
// attribute of the archive. Appends leave it; every change that may
// overwrite bytes within the old length adds one before its first write.
// A reader that finds the archive grown, with no mark and no journal, tells
// appends alone from a change in place that came and went by it.
#pragma once

#include <cstdint>

// The count of the archive open on fd: 0 when it has none yet, -1 where
// the file system keeps no extended attributes or it cannot be read.
int64_t change_count_read(int fd);

// Adds one to the count of the archive open on fd (the caller holds the
// lock). False, with errno, where the count could not be moved on a file
// system that keeps one: the change must not go on.
bool change_count_add(int fd);
