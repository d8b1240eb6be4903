// The lock. Writers take an exclusive flock on the archive; a busy lock is
// waited for in the kernel, so that the lock is ours the moment it is free.
//
// The queue. The kernel wakes every waiter of a freed flock and the first
// to run takes it, so a flock alone keeps no order: in a busy build a
// writer could wait many turns. So the waiters of an archive queue by
// ticket: each takes a shared byte-range lock (an open file description's
// lock, which neither flock nor the file's bytes see) on one byte far
// beyond any archive's end, at its time of arrival, and holds it until it
// closes the archive; it then waits for an exclusive lock on every byte
// before its own, which it gets once all who came earlier have finished,
// and only then asks for the flock. The wait for that range is in the
// kernel too, and when it is interrupted to look for progress the ticket
// stays: the waiter keeps its place. Where byte-range locks fail (a file
// system without them) the flock alone decides.
//
// How long a writer waits: in a busy build many writers queue for one
// archive, and each of them may hold it for a while (a journal and its
// syncs), so a short budget for the whole wait would fail writers that are
// merely far back in the queue. The budget is for a holder that makes no
// progress: every half second the waiter looks at the lock's holder (its
// process, from /proc/locks), at the archive's length and change time and
// at the journal's name, and any change starts the ten seconds again. A
// holder that does nothing at all still fails the waiter after ten seconds,
// and however busy the holders, no wait lasts more than five minutes.
#include "ar/safety/lock.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>


namespace {

// How long a writer waits for a holder that shows no progress.
constexpr double LOCK_WAIT_SECONDS = 10;
// How often it looks for progress.
constexpr double LOOK_SECONDS = 0.5;
// The longest wait, whatever the holders do.
constexpr double WAIT_MAX_SECONDS = 300;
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
    // Only interrupts the waiting flock.
}

double now_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What a waiter sees of the holder's work.
struct Signs {
    long holder;  // the process that holds the lock, or 0 when not known
    struct timespec ctime;
    off_t size;
    bool watched;  // the watched file is there
    ino_t watched_inode;
    struct timespec watched_ctime;
    off_t watched_size;
};

// The process holding the flock on the file (device, inode), as
// /proc/locks lists it; 0 when that cannot be told.
long lock_holder(dev_t device, ino_t inode)
{
    FILE *f = fopen("/proc/locks", "re");
    if (f == nullptr)
        return 0;
    char want[64];
    snprintf(want, sizeof want, "%02x:%02x:%llu", major(device), minor(device),
             static_cast<unsigned long long>(inode));
    char line[256];
    long holder = 0;
    while (holder == 0 && fgets(line, sizeof line, f) != nullptr) {
        // "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF"; waiters have "->".
        char kind[16], advice[16], mode[16], where[64];
        long pid;
        if (strstr(line, "->") == nullptr &&
            sscanf(line, "%*d: %15s %15s %15s %ld %63s", kind, advice, mode, &pid, where) == 5 &&
            strcmp(kind, "FLOCK") == 0 && strcmp(where, want) == 0)
            holder = pid;
    }
    fclose(f);
    return holder;
}

Signs signs_of(int fd, const char *watch)
{
    Signs s;
    memset(&s, 0, sizeof s);
    struct stat st;
    if (fstat(fd, &st) == 0) {
        s.holder = lock_holder(st.st_dev, st.st_ino);
        s.ctime = st.st_ctim;
        s.size = st.st_size;
    }
    if (watch != nullptr && stat(watch, &st) == 0) {
        s.watched = true;
        s.watched_inode = st.st_ino;
        s.watched_ctime = st.st_ctim;
        s.watched_size = st.st_size;
    }
    return s;
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_signs(const Signs &a, const Signs &b)
{
    return a.holder == b.holder && same_time(a.ctime, b.ctime) && a.size == b.size &&
           a.watched == b.watched && a.watched_inode == b.watched_inode &&
           same_time(a.watched_ctime, b.watched_ctime) && a.watched_size == b.watched_size;
}

// One blocking request of a wait: the flock, or the range before a ticket.
struct Request {
    int fd;
    off_t ticket;  // 0: the flock
};

// The range of the waiters before the request's ticket.
struct flock ticket_range(const Request &r)
{
    struct flock range;
    memset(&range, 0, sizeof range);
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = TICKET_BASE;
    range.l_len = r.ticket - TICKET_BASE;
    return range;
}

int request_blocking(const Request &r)
{
    if (r.ticket == 0)
        return flock(r.fd, LOCK_EX);
    struct flock range = ticket_range(r);
    int rc = fcntl(r.fd, F_OFD_SETLKW, &range);
    if (rc == 0) {
        // Only the wait mattered: the range goes at once.
        range.l_type = F_UNLCK;
        fcntl(r.fd, F_OFD_SETLK, &range);
    }
    return rc;
}

int request_now(const Request &r)
{
    if (r.ticket == 0)
        return flock(r.fd, LOCK_EX | LOCK_NB);
    struct flock probe = ticket_range(r);
    if (fcntl(r.fd, F_OFD_GETLK, &probe) != 0)
        return -1;
    if (probe.l_type == F_UNLCK)
        return 0;
    errno = EAGAIN;
    return -1;
}

// Waits in the kernel for a busy lock, or for the waiters before a ticket.
// A timer interrupts the wait every LOOK_SECONDS to look for signs of
// work: SIGALRM gets a handler of its own (and is let through) only for
// the wait itself. *started is when the whole wait began.
int wait_for(const Request &request, const char *watch, double started)
{
    struct sigaction ring, previous_action;
    memset(&ring, 0, sizeof ring);
    ring.sa_handler = lock_timer_rang;
    sigemptyset(&ring.sa_mask);
    ring.sa_flags = 0;  // no restart: the request must return
    sigaction(SIGALRM, &ring, &previous_action);
    sigset_t alarm_only, previous_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, &previous_mask);

    int fd = request.fd;
    Signs last = signs_of(fd, watch);
    double progress = now_seconds();
    int rc = -1, saved = EAGAIN;
    for (;;) {
        double now = now_seconds();
        double left = LOCK_WAIT_SECONDS - (now - progress);
        double total_left = WAIT_MAX_SECONDS - (now - started);
        if (total_left < left)
            left = total_left;
        if (left <= 0) {
            saved = EAGAIN;
            break;
        }
        struct itimerval timer = {{0, 0}, timer_value(left < LOOK_SECONDS ? left : LOOK_SECONDS)};
        if (setitimer(ITIMER_REAL, &timer, nullptr) != 0) {
            // Without the timer the wait could not end: ask without waiting.
            rc = request_now(request);
            saved = errno;
            break;
        }
        rc = request_blocking(request);
        saved = errno;
        struct itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        // An interruption is the timer or a stray SIGALRM: time to look.
        if (rc == 0 || saved != EINTR)
            break;
        Signs now_signs = signs_of(fd, watch);
        if (!same_signs(now_signs, last)) {
            last = now_signs;
            progress = now_seconds();
        }
    }

    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    sigaction(SIGALRM, &previous_action, nullptr);
    errno = saved;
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

struct timeval timer_value(double seconds)
{
    struct timeval tv = {0, 0};
    if (seconds <= 0)
        return tv;
    // Whole seconds apart, so that the microseconds fit any long.
    long whole = seconds < 1e6 ? static_cast<long>(seconds) : 1000000L;
    long us = static_cast<long>((seconds - static_cast<double>(whole)) * 1e6) + 1;
    if (us >= 1000000) {
        ++whole;
        us -= 1000000;
    }
    tv.tv_sec = static_cast<time_t>(whole);
    tv.tv_usec = static_cast<suseconds_t>(us);
    return tv;
}

int lock_wait(int fd, const char *watch)
{
    int rc = flock(fd, LOCK_EX | LOCK_NB);
    if (rc != 0 && errno == EAGAIN)
        rc = wait_for(Request{fd, 0}, watch, now_seconds());
    return rc;
}

int lock_take(int fd, const char *watch)
{
    double started = now_seconds();
    // In the queue first: the flock is asked for once all who came earlier
    // are done. A wait for the queue that fails leaves the flock to decide.
    off_t ticket = take_ticket(fd);
    if (ticket != 0 && request_now(Request{fd, ticket}) != 0 && errno == EAGAIN &&
        wait_for(Request{fd, ticket}, watch, started) != 0 && errno == EAGAIN)
        return -1;
    int rc = flock(fd, LOCK_EX | LOCK_NB);
    if (rc != 0 && errno == EAGAIN)
        rc = wait_for(Request{fd, 0}, watch, started);
    return rc != 0 && lock_error_is_fatal(errno) ? -1 : 0;
}
