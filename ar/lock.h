// The archive's write lock: an exclusive flock, waited for within a budget.
#pragma once

// Takes the exclusive lock on fd, waiting for a busy one within the run's
// lock budget (ten seconds in all). 0, or -1 with errno (EAGAIN when the
// budget is spent).
int lock_take(int fd);

// Takes the exclusive lock, waiting for a busy one as long as the budget
// allows; a lock failure with a fatal errno ends the run, any other (no
// lock support) leaves the archive unlocked.
void lock_archive(int fd);
