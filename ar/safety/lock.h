// The archive's write lock: an exclusive flock, waited for while its
// holder works.
#pragma once

#include <sys/time.h>

// Takes the exclusive lock on fd. A busy lock is waited for in the kernel
// for as long as its holder visibly works: the budget of ten seconds starts
// again whenever the lock changes hands, the file's length or change time
// moves, or the file at watch (the journal's name; null for none) appears,
// goes or changes. 0, or -1 with errno (EAGAIN when ten seconds passed
// without a sign of work).
int lock_wait(int fd, const char *watch);

// The same for the archive, in the queue of its writers: 0 with the lock
// held, or without one where the file system has no locks (an errno
// outside the fatal list); -1 with errno for any other failure, a spent
// budget (EAGAIN) among them, which ends the caller's run.
int lock_take(int fd, const char *watch);

// The timer value for seconds left (never negative), microseconds carried
// into seconds: what setitimer accepts.
struct timeval timer_value(double seconds);
