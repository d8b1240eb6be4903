// The lock. Writers take an exclusive flock on the archive; a busy lock is
// waited for in the kernel, so that the lock is ours the moment it is free.
//
// How long a writer waits: in a busy build many writers queue for one
// archive, and each of them may hold it for a while (a journal and its
// syncs), so a fixed budget for the whole wait would fail writers that are
// merely far back in the queue. The budget is for a holder that makes no
// progress: every half second the waiter looks at the lock's holder (its
// process, from /proc/locks), at the archive's length and change time and
// at the journal's name, and any change starts the ten seconds again. A
// holder that does nothing at all still fails the waiter after ten seconds.
#include "ar/lock.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "ar/failure.h"
#include "ar/options.h"

namespace {

// How long a writer waits for a holder that shows no progress.
constexpr double LOCK_WAIT_SECONDS = 10;
// How often it looks for progress.
constexpr double LOOK_SECONDS = 0.5;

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

// Waits in the kernel for a busy lock. A timer interrupts the wait every
// LOOK_SECONDS to look for signs of work: SIGALRM gets a handler of its own
// (and is let through) only for the wait itself.
int wait_for_lock(int fd, const char *watch)
{
    struct sigaction ring, previous_action;
    memset(&ring, 0, sizeof ring);
    ring.sa_handler = lock_timer_rang;
    sigemptyset(&ring.sa_mask);
    ring.sa_flags = 0;  // no restart: the flock must return
    sigaction(SIGALRM, &ring, &previous_action);
    sigset_t alarm_only, previous_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, &previous_mask);

    Signs last = signs_of(fd, watch);
    double progress = now_seconds();
    int rc = -1, saved = EAGAIN;
    for (;;) {
        double left = LOCK_WAIT_SECONDS - (now_seconds() - progress);
        if (left <= 0) {
            saved = EAGAIN;
            break;
        }
        struct itimerval timer = {{0, 0}, timer_value(left < LOOK_SECONDS ? left : LOOK_SECONDS)};
        if (setitimer(ITIMER_REAL, &timer, nullptr) != 0) {
            // Without the timer the wait could not end: ask without waiting.
            rc = flock(fd, LOCK_EX | LOCK_NB);
            saved = errno;
            break;
        }
        rc = flock(fd, LOCK_EX);
        saved = errno;
        struct itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        // An interruption is the timer or a stray SIGALRM: time to look.
        if (rc == 0 || saved != EINTR)
            break;
        Signs now = signs_of(fd, watch);
        if (!same_signs(now, last)) {
            last = now;
            progress = now_seconds();
        }
    }

    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    sigaction(SIGALRM, &previous_action, nullptr);
    errno = saved;
    return rc;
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
        rc = wait_for_lock(fd, watch);
    return rc;
}

void lock_wait_or_die(int fd, const char *watch)
{
    if (lock_wait(fd, watch) != 0 && lock_error_is_fatal(errno))
        error(archive_path);
}
