// The archive's write lock: an exclusive flock, waited for in the kernel
// for at most one bound from the first request.
#pragma once

// Takes the exclusive flock on fd (a journal's, whose maker holds it),
// waiting at most the bound: 0, or -1 with errno (EAGAIN when the bound
// passed).
int lock_wait(int fd);

// The same for the archive, in the queue of its writers: 0 with the lock
// held, or without one where the file system has no locks (an errno
// outside the fatal list); -1 with errno for any other failure, a spent
// bound (EAGAIN) among them, which ends the caller's run.
int lock_take(int fd);
