// The archive's write lock: an exclusive flock, waited for within a budget.
#pragma once

// Takes the exclusive lock on fd, waiting for a busy one within the run's
// lock budget (ten seconds in all). 0, or -1 with errno (EAGAIN when the
// budget is spent).
int lock_wait(int fd);

// The same for the archive: returns with the lock held, or without one
// where the file system has no locks (an errno outside the fatal list);
// any other failure, a spent budget among them, ends the run.
void lock_wait_or_die(int fd);
