// The lock. Writers take an exclusive flock on the archive; a busy lock is
// waited for in the kernel, so that the lock is ours the moment it is free.
//
// The queue. The kernel wakes every waiter of a freed flock and the first
// to run takes it, so a flock alone keeps no order: in a busy build a
// writer could wait many turns. So the waiters of an archive queue by
// ticket: each takes a shared byte-range lock (an open file description's
// lock, which neither flock nor the file's bytes see) on one byte far
// beyond any archive's end, at its time of arrival, and holds it until it
// closes the archive. One that finds earlier tickets waits in the kernel
// for an exclusive lock on every byte before its own, which it gets once
// all who came earlier have closed the archive, and then waits for the
// flock. Where byte-range locks fail (a file system without them) the
// flock alone decides.
//
// The wait. From its first request a writer waits at most WAIT_SECONDS in
// all, whatever the holder or the other waiters do; then it fails with
// EAGAIN. Why this is right:
//  1. The wait is bounded. A timer rings every RING_MICROSECONDS for as
//     long as the wait lasts, and its signal (let through, no restart)
//     makes a blocking request return: a request ends at the latest at the
//     first ring after it began, even where a ring came just before it.
//     After each return the waiter compares the clock with its first
//     request, which nothing moves, so the wait ends within one ring of
//     the bound. A timer that cannot be set leaves one request without
//     waiting.
//  2. No waiter holds others back. A ticket never keeps the flock from
//     anyone: at every ring a waiter in the queue asks for the flock
//     without blocking and takes it when it is free. So a waiter ahead
//     that is stopped, traced or stuck delays it by one ring at most once
//     the lock is free; a waiter that ended or was killed leaves no ticket
//     (the kernel drops it with the last descriptor); and each waiter's
//     bound is its own.
//  3. Order is kept while all waiters run. A waiter asks for the flock in
//     the kernel only when every earlier ticket is gone, so of the queue
//     only the first one does, and the kernel wakes it as the holder lets
//     go. The others ask only at their rings, for the time of one system
//     call: one comes first only when its ring falls in the instant
//     between the release and the first waiter's taking the lock.
// A holder, however slow its disk, is waited for up to the bound: nothing
// here looks at what it does.
#include "ar/safety/lock.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The longest wait for the lock, from the first request.
constexpr double WAIT_SECONDS = 60;
// How often the timer rings during a wait, in microseconds.
constexpr long RING_MICROSECONDS = 500000;
// Where the tickets lie: far beyond any archive (tickets are nanoseconds
// since the epoch, below 2^61 for centuries).
constexpr off_t TICKET_BASE = off_t{1} << 62;

// errno values of a failed lock request that end the run; any other value
// (no lock support, among others) means the archive is used unlocked.
bool lock_error_is_fatal(int e)
{
    switch (e) {
    case ESRCH: case EINTR: case EBADF: case EAGAIN: case EACCES: case EFAULT:
    case EISDIR: case EINVAL: case EMFILE: case EFBIG: case EROFS: case EDEADLK:
    case EOVERFLOW: case ESTALE:
        return true;
    default:
        return false;
    }
}

void lock_timer_rang(int)
{
    // Only interrupts the waiting request.
}

double now_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The range of the waiters before a ticket.
struct flock ticket_range(off_t ticket)
{
    struct flock range;
    memset(&range, 0, sizeof range);
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = TICKET_BASE;
    range.l_len = ticket - TICKET_BASE;
    return range;
}

// Whether a waiter that came earlier still holds its ticket.
bool queue_ahead(int fd, off_t ticket)
{
    struct flock probe = ticket_range(ticket);
    return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// Waits in the kernel until all who came before the ticket are gone.
int wait_for_queue(int fd, off_t ticket)
{
    struct flock range = ticket_range(ticket);
    int rc = fcntl(fd, F_OFD_SETLKW, &range);
    if (rc == 0) {
        // Only the wait mattered: the range goes at once.
        range.l_type = F_UNLCK;
        fcntl(fd, F_OFD_SETLK, &range);
    }
    return rc;
}

// The timer's ring and SIGALRM let through, for the time of a wait, and
// what they were before.
struct Ringing {
    struct sigaction action;
    sigset_t mask;
    bool set;  // the timer runs
};

Ringing ringing_begin()
{
    Ringing r;
    struct sigaction ring;
    memset(&ring, 0, sizeof ring);
    ring.sa_handler = lock_timer_rang;
    sigemptyset(&ring.sa_mask);
    ring.sa_flags = 0;  // no restart: the request must return
    sigaction(SIGALRM, &ring, &r.action);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, &r.mask);
    // Ringing again and again: a ring that came before the request began
    // cannot leave it waiting unbounded.
    struct itimerval every = {{0, RING_MICROSECONDS}, {0, RING_MICROSECONDS}};
    r.set = setitimer(ITIMER_REAL, &every, nullptr) == 0;
    return r;
}

void ringing_end(const Ringing &r)
{
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigprocmask(SIG_SETMASK, &r.mask, nullptr);
    sigaction(SIGALRM, &r.action, nullptr);
}

// The wait itself, with the timer ringing: the flock, first in the queue
// behind ticket (0: none), until started + WAIT_SECONDS.
int wait_ringing(int fd, off_t ticket, double started)
{
    bool queued = ticket != 0;
    for (;;) {
        if (now_seconds() - started >= WAIT_SECONDS) {
            errno = EAGAIN;
            return -1;
        }
        int rc = queued ? wait_for_queue(fd, ticket) : flock(fd, LOCK_EX);
        if (queued && (rc == 0 || errno != EINTR)) {
            // Those before are gone, or byte-range locks fail: now the
            // flock, in the kernel.
            queued = false;
            continue;
        }
        if (queued) {
            // A ring: the flock is taken if it is free, whoever is ahead.
            rc = flock(fd, LOCK_EX | LOCK_NB);
            if (rc == 0 || errno != EWOULDBLOCK)
                return rc;
            continue;
        }
        // Anything but a ring (the only signal let through) ends the wait.
        if (rc == 0 || errno != EINTR)
            return rc;
    }
}

// Waits for the flock, first in the queue behind ticket (0: none), until
// started + WAIT_SECONDS: 0, or -1 with errno (EAGAIN when the time is up).
int wait_for(int fd, off_t ticket, double started)
{
    Ringing ringing = ringing_begin();
    // Without the timer the wait could not end: ask without waiting.
    int rc = ringing.set ? wait_ringing(fd, ticket, started) : flock(fd, LOCK_EX | LOCK_NB);
    int saved = errno;
    ringing_end(ringing);
    errno = saved;
    return rc;
}

// The flock at once, or waited for from started, outside the queue.
int flock_or_wait(int fd, double started)
{
    int rc = flock(fd, LOCK_EX | LOCK_NB);
    if (rc != 0 && errno == EWOULDBLOCK)
        rc = wait_for(fd, 0, started);
    return rc;
}

// Takes a ticket: a shared lock on the byte of this arrival. 0 when the
// file system has no byte-range locks (the flock alone decides then).
off_t take_ticket(int fd)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    off_t ticket = TICKET_BASE + static_cast<off_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    struct flock byte;
    memset(&byte, 0, sizeof byte);
    byte.l_type = F_RDLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = ticket;
    byte.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &byte) == 0 ? ticket : 0;
}

}  // namespace

int lock_wait(int fd)
{
    return flock_or_wait(fd, now_seconds());
}

int lock_take(int fd)
{
    double started = now_seconds();
    off_t ticket = take_ticket(fd);
    int rc = ticket != 0 && queue_ahead(fd, ticket) ? wait_for(fd, ticket, started)
                                                    : flock_or_wait(fd, started);
    return rc != 0 && lock_error_is_fatal(errno) ? -1 : 0;
}
