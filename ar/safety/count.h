// The count of changes in place an archive has had: readers' one witness of
// change where the file system keeps user attributes (ar/archive/view.cc).
// Every change that may overwrite bytes within the old length moves it on
// once its writes are done, before its commit or its undo writes the magic
// back; appends leave it.
#pragma once

#include <cstdint>

// No count that can be used.
constexpr int64_t COUNT_NONE = -1;

// The count of the archive open on fd, or COUNT_NONE: no attribute (none
// set yet, or a file system that keeps none), one that cannot be read, that
// is no decimal number, or that is too large to grow.
int64_t count_read(int fd);

// Whether a change of the archive open on fd (whose lock the caller holds)
// can move its count, which is count (not none): the count is written again
// unchanged. Where it cannot be set, the count is removed where it can be,
// so that readers go by the change time instead; either way the change
// then goes by the change time.
bool count_ready(int fd, int64_t count);

// Moves the count of the archive open on fd on by one, where it has one.
// False, with errno, when it has one that cannot be moved.
bool count_step(int fd);

// Gives the archive open on fd the count 0 where it has none yet and the
// file system keeps one, so that its later changes are counted; best
// effort. The archive's count then, as count_read gives it.
int64_t count_start(int fd);
