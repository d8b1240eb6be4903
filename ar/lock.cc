// The lock. Writers take an exclusive flock on the archive; a busy lock is
// waited for in the kernel, so that the lock is ours the moment it is free,
// until the process has waited ten seconds in all.
#include "ar/lock.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/file.h>
#include <sys/time.h>

#include "ar/failure.h"
#include "ar/options.h"

namespace {

// How long a writer waits for the lock in all, over the life of the process.
constexpr int LOCK_WAIT_SECONDS = 10;

// When the lock wait began; tv_sec 0 before the first busy answer.
struct timespec lock_wait_start = {0, 0};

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

double seconds_since(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Waits in the kernel for a busy lock, so that the lock is ours the moment
// it is free, until the process has waited LOCK_WAIT_SECONDS in all; then
// fails with EAGAIN. A timer interrupts the wait: SIGALRM gets a handler of
// its own (and is let through) only for the wait itself.
int wait_for_lock(int fd)
{
    if (lock_wait_start.tv_sec == 0 && lock_wait_start.tv_nsec == 0)
        clock_gettime(CLOCK_MONOTONIC, &lock_wait_start);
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

    int rc = -1, saved = EAGAIN;
    for (;;) {
        double left = LOCK_WAIT_SECONDS - seconds_since(lock_wait_start);
        if (left <= 0) {
            saved = EAGAIN;
            break;
        }
        struct itimerval timer = {{0, 0}, {0, 0}};
        timer.it_value.tv_sec = static_cast<time_t>(left);
        timer.it_value.tv_usec = static_cast<suseconds_t>((left - static_cast<double>(
                                                               timer.it_value.tv_sec)) * 1e6) + 1;
        setitimer(ITIMER_REAL, &timer, nullptr);
        rc = flock(fd, LOCK_EX);
        saved = errno;
        struct itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        // An interruption is the timer or a stray SIGALRM; the budget decides.
        if (rc == 0 || saved != EINTR)
            break;
    }

    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    sigaction(SIGALRM, &previous_action, nullptr);
    errno = saved;
    return rc;
}

}  // namespace

int lock_wait(int fd)
{
    int rc = flock(fd, LOCK_EX | LOCK_NB);
    if (rc != 0 && errno == EAGAIN)
        rc = wait_for_lock(fd);
    return rc;
}

void lock_wait_or_die(int fd)
{
    if (lock_wait(fd) != 0 && lock_error_is_fatal(errno))
        error(archive_path);
}
