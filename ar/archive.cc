// The archive format and its file layer.
//
// An archive is the magic "!<arch>\n" followed by members back to back. A
// member is a 60-byte text header, for a long name the name area (the name's
// bytes and zero fill up to a multiple of 4, its length written after "#1/"
// in the name field), the data, and one pad byte when the header's size
// field (name area plus data) is odd. Header fields, left-justified and
// space-filled: name 16, date 12, uid 6, gid 6, mode 8 (octal), size 10,
// then the terminator "`\n".
//
// Values that would not fit their field are never written: the date is
// clamped to the signed 32-bit range (the range a reader keeps), ids keep
// their low 16 bits, the mode keeps its low 16 bits (all a Linux mode word
// has), and a file whose size field would exceed the signed 32-bit range is
// refused before anything is written (member_source_open). So every
// formatted header is exactly 60 bytes.
//
// The open archive is read with positioned reads at its cursor, so a
// member that is passed over costs no system call at all.
#include "ar/archive.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include "ar/fileio.h"
#include "ar/options.h"

MemberHeader member_header;
char header_buf[HEADER_SIZE + 1];
const char spool_name[] = "temporary file";

namespace {

constexpr char PAD_BYTE = '\n';
constexpr char ZERO_FILL[3] = {0, 0, 0};
constexpr char TERMINATOR[] = "`\n";
// How long a writer waits for the lock in all, over the life of the process.
constexpr int LOCK_WAIT_SECONDS = 10;
// Links followed from the archive's name to where a new archive is made.
constexpr int LINK_HOPS_MAX = 40;

static_assert(sizeof(TERMINATOR) - 1 == 2, "the terminator is two bytes");
static_assert(16 + 12 + 6 + 6 + 8 + 10 + 2 == HEADER_SIZE, "field widths add up to the header");
static_assert(sizeof(off_t) == 8, "archives beyond 2 GiB need 64-bit file offsets");

bool tmpdir_read = false;
// Output to write out before a fatal report.
OutputBuffer *pending_output = nullptr;
// The archive that is open, for what a fatal report leaves of it.
Archive *open_archive = nullptr;
int32_t name_area_written = 0;
// When the lock wait began; tv_sec 0 before the first busy answer.
struct timespec lock_wait_start = {0, 0};

// The guarded stretch under way.
struct Guard {
    bool active;
    void (*undo)(void *);
    void *context;
    sigset_t mask_before;
} guard = {false, nullptr, nullptr, {}};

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

void put_or_die(int fd, const void *buf, size_t len, const char *name)
{
    if (!write_all(fd, buf, len))
        error(name);
}

// Converts one header field as strtol would read it (leading white space,
// an optional sign, then digits of the base up to the first other byte),
// kept within the signed 32-bit range. A field has at most 13 digits, so the
// value cannot overflow on the way.
int32_t field_value(const char *field, int width, int base)
{
    const char *p = field;
    const char *end = field + width;
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    long long v = 0;
    for (; p < end; ++p) {
        unsigned digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
        if (digit >= static_cast<unsigned>(base))
            break;
        v = v * base + digit;
    }
    if (negative)
        v = -v;
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Places text left-justified in a space-filled field of the header.
void put_field(char *at, int width, const char *text, size_t len)
{
    memset(at, ' ', static_cast<size_t>(width));
    memcpy(at, text, len < static_cast<size_t>(width) ? len : static_cast<size_t>(width));
}

void put_number(char *at, int width, long long value, bool octal)
{
    char text[24];
    int n = snprintf(text, sizeof text, octal ? "%llo" : "%lld", value);
    // Every value is brought within its field before it gets here.
    if (n < 0 || n > width)
        abort();
    put_field(at, width, text, static_cast<size_t>(n));
}

// Formats a fresh member's header into header_buf. area is the name area
// length (0 for the short and truncated forms).
void format_header(const char *name, size_t len, int32_t area, const struct stat *st)
{
    char *h = header_buf;
    if (ar_options & OPT_TRUNCATE) {
        put_field(h, 16, name, len > 15 ? 15 : len);
    } else if (area > 0) {
        char text[16];
        int n = snprintf(text, sizeof text, "#1/%d", area);
        put_field(h, 16, text, static_cast<size_t>(n));
    } else {
        put_field(h, 16, name, len);
    }
    long long date = st->st_mtime;
    if (date > INT32_MAX)
        date = INT32_MAX;
    if (date < INT32_MIN)
        date = INT32_MIN;
    put_number(h + 16, 12, date, false);
    put_number(h + 28, 6, st->st_uid & 0xffff, false);
    put_number(h + 34, 6, st->st_gid & 0xffff, false);
    put_number(h + 40, 8, st->st_mode & 0xffff, true);
    put_number(h + 48, 10, static_cast<long long>(st->st_size) + area, false);
    memcpy(h + 58, TERMINATOR, 2);
    h[HEADER_SIZE] = '\0';
}

int32_t name_area_for(size_t len)
{
    return static_cast<int32_t>((len + 3) & ~static_cast<size_t>(3));
}

bool needs_long_form(const char *name, size_t len)
{
    return !(ar_options & OPT_TRUNCATE) && (len > 16 || strchr(name, ' ') != nullptr);
}

// A positioned read of up to len bytes; -1 on failure.
ssize_t read_at(int fd, void *buf, size_t len, off_t offset)
{
    ssize_t n;
    do {
        n = pread(fd, buf, len, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The read-ahead window over the open archive. Headers, long names, pad
// bytes and the data of small members are served from it. A read that
// misses it refills it at the offset asked for, 512 bytes at first. The
// refill doubles (up to the window's size) after a window that served many
// reads, as one does among small members; after one that served a read or
// two it is 512 bytes again, and after one that served none, as when each
// header is followed by large data, it is just enough for a header and a
// long name of usual length, since a page-cache copy costs by the byte. So
// an archive of large members costs one small read per header, and one of
// small members one read per window.
constexpr size_t WINDOW_SIZE = 1 << 20;
constexpr size_t WINDOW_START = 512;
constexpr size_t WINDOW_HEADER = 128;
alignas(64) char window[WINDOW_SIZE];
int window_fd = -1;
off_t window_at = 0;
size_t window_length = 0;
size_t window_ahead = WINDOW_START;
int window_hits = 0;  // reads served by the window since its refill
// A window that served this many reads was worth its size.
constexpr int WINDOW_WELL_USED = 4;

void window_drop()
{
    window_fd = -1;
    window_length = 0;
    window_ahead = WINDOW_START;
    window_hits = 0;
}

// Up to len bytes of the archive at offset, as pread would give them.
ssize_t archive_read(const Archive *ar, void *buf, size_t len, off_t offset)
{
    off_t window_end = window_at + static_cast<off_t>(window_length);
    if (ar->fd == window_fd && offset >= window_at &&
        offset + static_cast<off_t>(len) <= window_end) {
        memcpy(buf, window + (offset - window_at), len);
        ++window_hits;
        return static_cast<ssize_t>(len);
    }
    if (len > WINDOW_SIZE)
        return read_at(ar->fd, buf, len, offset);
    if (ar->fd != window_fd)
        window_ahead = WINDOW_START;
    else if (window_hits >= WINDOW_WELL_USED)
        window_ahead = std::min(window_ahead * 2, WINDOW_SIZE);
    else if (window_hits == 0)
        window_ahead = WINDOW_HEADER;
    else if (window_hits < 2 || window_ahead < WINDOW_START)
        window_ahead = WINDOW_START;
    window_hits = 0;
    size_t want = std::max(window_ahead, len);
    ssize_t n = read_at(ar->fd, window, want, offset);
    if (n < 0) {
        window_drop();
        return -1;
    }
    window_fd = ar->fd;
    window_at = offset;
    window_length = static_cast<size_t>(n);
    size_t got = std::min(len, window_length);
    memcpy(buf, window, got);
    return static_cast<ssize_t>(got);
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

// Takes the exclusive lock, waiting for a busy one as long as the budget
// allows.
void lock_archive(int fd)
{
    if (lock_take(fd) != 0 && lock_error_is_fatal(errno))
        error(archive_path);
}

// The directory part of path ("." for a bare name) into dir.
bool directory_of(const char *path, char *dir, size_t size)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        if (size < 2)
            return false;
        strcpy(dir, ".");
        return true;
    }
    size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (len >= size)
        return false;
    memcpy(dir, path, len);
    dir[len] = '\0';
    return true;
}

// Where a missing archive is made: where archive_path leads, following
// symbolic links whose targets do not exist yet, so that a link to an
// archive still to be made gets its archive, not a file in its place.
const char *creation_path()
{
    static char where[PATH_MAX];
    if (strlen(archive_path) >= sizeof where)
        return archive_path;
    strcpy(where, archive_path);
    for (int hop = 0; hop < LINK_HOPS_MAX; ++hop) {
        char target[PATH_MAX];
        ssize_t n = readlink(where, target, sizeof target);
        if (n < 0)
            return where;  // not a link (or nothing there): made right here
        if (static_cast<size_t>(n) >= sizeof target)
            return archive_path;
        target[n] = '\0';
        if (target[0] == '/') {
            strcpy(where, target);
            continue;
        }
        char dir[PATH_MAX];
        if (!directory_of(where, dir, sizeof dir) ||
            snprintf(where, sizeof where, "%s/%s", dir, target) >= static_cast<int>(sizeof where))
            return archive_path;
    }
    return archive_path;  // a loop: the open reports it
}

void warn_creating()
{
    if (!(ar_options & OPT_CREATE_QUIET))
        warnx("creating archive %s", archive_path);
}

// Makes a new archive for path that no other run can see before it is
// complete: an unnamed file in path's directory, with its magic and its
// lock, that archive_settle names. Its journal of creation tells other runs
// that want to make the same archive to wait. Returns -1 when that is not
// possible here (no support for unnamed files), and -2 when another run
// made the archive meanwhile; any other failure ends the run as the plain
// way would.
int create_unseen(Archive *ar, const char *path, int flags)
{
    char dir[PATH_MAX];
    // The file is named through /proc at the end; without it, the plain way.
    if (!directory_of(path, dir, sizeof dir) || access("/proc/self/fd", F_OK) != 0)
        return -1;
    int fd = open(dir, O_TMPFILE | (flags & O_ACCMODE), 0666);
    if (fd < 0)
        return -1;
    if (!write_all(fd, ARCHIVE_MAGIC, MAGIC_SIZE)) {
        // Report as the plain way does: the file was made, its magic was not.
        int saved = errno;
        warn_creating();
        errno = saved;
        error(archive_path);
    }
    lock_archive(fd);
    struct stat st;
    if (fstat(fd, &st) != 0)
        error(archive_path);
    if (ar->journal_path[0] != '\0' &&
        !journal_begin_creation(&ar->journal, ar->journal_path, ar->journal_dir,
                                journal_volume(fd, st.st_dev),
                                st.st_ino)) {
        close(fd);
        return -2;
    }
    // Another run may have made the archive and dropped its journal between
    // this run's look and its journal: then it is there now.
    struct stat there;
    if (lstat(path, &there) == 0) {
        journal_drop(&ar->journal);
        close(fd);
        return -2;
    }
    snprintf(ar->name_at, sizeof ar->name_at, "%s", path);
    ar->unnamed = true;
    return fd;
}

// Gives an unnamed archive its name. 0, or -1 with errno.
int name_archive(Archive *ar)
{
    if (link_unnamed(ar->fd, ar->name_at) != 0)
        return -1;
    ar->unnamed = false;
    return 0;
}

// Where the journal of the archive whose real path (or, for an archive to
// be made, whose path) is given lives; none when that cannot be found.
void find_journal_place(Archive *ar, const char *path, bool exists)
{
    ar->journal_path[0] = '\0';
    char real[PATH_MAX];
    if (exists) {
        if (realpath(path, real) == nullptr)
            return;
    } else {
        char dir[PATH_MAX], real_dir[PATH_MAX];
        if (!directory_of(path, dir, sizeof dir) || realpath(dir, real_dir) == nullptr)
            return;
        if (snprintf(real, sizeof real, "%s/%s", strcmp(real_dir, "/") == 0 ? "" : real_dir,
                     base_name(path)) >= static_cast<int>(sizeof real))
            return;
    }
    if (!directory_of(real, ar->journal_dir, sizeof ar->journal_dir) ||
        !journal_name(real, ar->journal_path, sizeof ar->journal_path))
        ar->journal_path[0] = '\0';
}

// Opens, or makes, the archive for a writer that may create it; a file it
// makes is locked and holds the magic. Returns -1 when the name exists after
// all (made by another run meanwhile), -2 when the open is to be tried anew.
int open_or_create(Archive *ar, int flags, bool *made)
{
    int fd = open(archive_path, flags & ~O_CREAT, 0666);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    const char *where = creation_path();
    find_journal_place(ar, where, false);
    fd = create_unseen(ar, where, flags);
    if (fd == -2)
        return -2;
    if (fd >= 0) {
        *made = true;
        warn_creating();
        return fd;
    }
    fd = open(where, flags | O_EXCL, 0666);
    if (fd >= 0) {
        *made = true;
        warn_creating();
        // Locked before it holds its magic: a run that opens it meanwhile
        // waits for the lock and then finds an archive.
        lock_archive(fd);
        if (!write_all(fd, ARCHIVE_MAGIC, MAGIC_SIZE)) {
            // A file this run made but could not give its magic is no
            // archive; it goes, so the failed run leaves nothing behind.
            int saved = errno;
            unlink(where);
            errno = saved;
            error(archive_path);
        }
        return fd;
    }
    if (errno != EEXIST)
        error(archive_path);
    return -1;
}

// Puts the archive back when a run that ended part-way left a journal. A
// reader, which takes no lock, recovers only when it can write the archive
// and lock it; otherwise it reads the archive as it finds it.
void look_for_journal(Archive *ar, int fd, const struct stat &st, bool writer)
{
    JournalFound found =
        journal_recover(ar->journal_path, ar->journal_dir, fd, &st,
                        writer ? JournalRole::writer : JournalRole::reader, writer);
    if (found != JournalFound::busy || writer)
        return;
    int rw = open(archive_path, O_RDWR | O_CLOEXEC);
    if (rw < 0)
        return;
    if (flock(rw, LOCK_EX | LOCK_NB) == 0)
        journal_recover(ar->journal_path, ar->journal_dir, rw, &st, JournalRole::writer, false);
    close(rw);
}

// A missing archive: a journal that a run making it, or one changing an
// archive since removed, left beside it goes.
void drop_stale_journal(Archive *ar)
{
    int saved = errno;
    find_journal_place(ar, creation_path(), false);
    if (ar->journal_path[0] != '\0')
        journal_recover(ar->journal_path, ar->journal_dir, -1, nullptr, JournalRole::missing,
                        false);
    errno = saved;
}

// What a fatal report leaves of the open archive: a journaled change not
// undone yet is undone; an archive this run was making is named as it is
// by then, as if it had been named at the start, cut back to its magic.
void archive_abandon(Archive *ar)
{
    if (ar->unnamed) {
        if (ftruncate(ar->fd, MAGIC_SIZE) == 0 && fdatasync(ar->fd) == 0 &&
            name_archive(ar) == 0 && ar->journal.dir_fd >= 0)
            fsync(ar->journal.dir_fd);
        journal_drop(&ar->journal);
    } else if (ar->journal.fd >= 0) {
        journal_undo(&ar->journal, ar->fd);
    }
}

void check_magic(int fd)
{
    char magic[MAGIC_SIZE];
    ssize_t got = read_at(fd, magic, sizeof magic, 0);
    if (got < 0)
        error(archive_path);
    if (got < MAGIC_SIZE)
        bad_format();
    if (memcmp(magic, ARCHIVE_MAGIC, MAGIC_SIZE) != 0) {
        if (memcmp(magic, "\xca\xfe\xba\xbe", 4) == 0)
            fprintf(stderr,
                    "ar: %s is a fat file (use stowpack(1) or unifold(1) and ar(1) on it)\n",
                    archive_path);
        bad_format();
    }
}

}  // namespace

void error(const char *name)
{
    int saved = errno;
    if (pending_output != nullptr) {
        // Best effort: the report that follows is what matters.
        OutputBuffer *out = pending_output;
        pending_output = nullptr;
        if (out->length > 0)
            write_all(out->fd, out->data, out->length);
        out->length = 0;
    }
    if (guard.active && guard.undo != nullptr) {
        void (*undo)(void *) = guard.undo;
        guard.undo = nullptr;
        undo(guard.context);
    }
    if (open_archive != nullptr) {
        Archive *ar = open_archive;
        open_archive = nullptr;
        archive_abandon(ar);
    }
    errno = saved;
    err(1, "%s", name);
}

void output_flush(OutputBuffer *out)
{
    size_t length = out->length;
    out->length = 0;
    if (length > 0 && !write_all(out->fd, out->data, length))
        error(out->name);
}

void before_report(OutputBuffer *out)
{
    pending_output = out;
}

void bad_format()
{
    errno = EINVAL;
    error(archive_path);
}

void guard_begin(void (*undo)(void *), void *context)
{
    // One saved mask: a nested stretch would lose the outer one.
    if (guard.active)
        abort();
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &guard.mask_before);
    guard.undo = undo;
    guard.context = context;
    guard.active = true;
}

bool guard_signal_waiting()
{
    sigset_t pending;
    return sigpending(&pending) == 0 && !sigisemptyset(&pending);
}

void guard_end()
{
    guard.active = false;
    guard.undo = nullptr;
    guard.context = nullptr;
    // A signal that arrived meanwhile is delivered here, with the archive whole.
    sigprocmask(SIG_SETMASK, &guard.mask_before, nullptr);
}

int lock_take(int fd)
{
    int rc = flock(fd, LOCK_EX | LOCK_NB);
    if (rc != 0 && errno == EAGAIN)
        rc = wait_for_lock(fd);
    return rc;
}

off_t file_size_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
        rl.rlim_cur > static_cast<rlim_t>(INT64_MAX))
        return -1;
    return static_cast<off_t>(rl.rlim_cur);
}

bool archive_open(Archive *ar, int flags)
{
    int access_mode = flags & O_ACCMODE;
    bool writer = access_mode != O_RDONLY;
    for (int attempt = 0;; ++attempt) {
        ar->fd = -1;
        ar->unnamed = false;
        ar->name_at[0] = '\0';
        ar->journal_path[0] = '\0';
        journal_none(&ar->journal);
        bool made = false;
        int fd = -1;
        if (flags & O_CREAT) {
            fd = open_or_create(ar, flags, &made);
            if (fd == -2) {
                // Another run made the archive while this one waited.
                if (attempt < 100)
                    continue;
                errno = EAGAIN;
                error(archive_path);
            }
        }
        if (fd < 0) {
            fd = open(archive_path, flags & ~O_CREAT, 0666);
            if (fd < 0) {
                if (errno == ENOENT)
                    drop_stale_journal(ar);
                error(archive_path);
            }
        }
        struct stat st;
        if (!made) {
            // Readers take no lock.
            if (writer)
                lock_archive(fd);
            find_journal_place(ar, archive_path, true);
            if (fstat(fd, &st) != 0)
                error(archive_path);
            if (ar->journal_path[0] != '\0')
                look_for_journal(ar, fd, st, writer);
            check_magic(fd);
        }
        if (fstat(fd, &st) != 0)
            error(archive_path);
        window_drop();
        ar->fd = fd;
        ar->length = st.st_size;
        ar->cursor = ar->member_start = MAGIC_SIZE;
        ar->device = st.st_dev;
        ar->inode = st.st_ino;
        open_archive = ar;
        if (access_mode == O_RDWR)
            archive_written = true;
        return made;
    }
}

void archive_close(Archive *ar)
{
    window_drop();
    if (open_archive == ar)
        open_archive = nullptr;
    close(ar->fd);
    ar->fd = -1;
}

void archive_change_begin(Archive *ar, off_t length, const JournalExtent *extents,
                          int32_t count)
{
    // What the archive held is about to change.
    window_drop();
    if (ar->unnamed || ar->journal.fd >= 0 || ar->journal_path[0] == '\0')
        return;
    journal_begin(&ar->journal, ar->journal_path, ar->journal_dir, ar->fd, ar->device,
                  ar->inode, length, extents, count);
}

int archive_try_settle(Archive *ar)
{
    if (ar->unnamed) {
        if ((fdatasync(ar->fd) != 0 && errno != EINVAL) || name_archive(ar) != 0)
            return -1;
        int dir_fd = ar->journal.dir_fd;
        if (dir_fd >= 0 && fsync(dir_fd) != 0 && errno != EINVAL)
            return -1;
        // The journal of creation goes too, durably, so that nothing is
        // left beside the new archive even after the machine stops.
        ar->journal.dir_fd = -1;
        journal_drop(&ar->journal);
        if (dir_fd >= 0) {
            fsync(dir_fd);
            close(dir_fd);
        }
        return 0;
    }
    if (ar->journal.fd >= 0 && journal_finish(&ar->journal, ar->fd) != 0) {
        int saved = errno;
        journal_undo(&ar->journal, ar->fd);
        errno = saved;
        return -1;
    }
    return 0;
}

void archive_settle(Archive *ar)
{
    if (archive_try_settle(ar) != 0)
        error(archive_path);
}

void archive_change_undo(Archive *ar)
{
    journal_undo(&ar->journal, ar->fd);
}

int header_read(Archive *ar)
{
    ar->member_start = ar->cursor;
    ssize_t got = archive_read(ar, header_buf, HEADER_SIZE, ar->cursor);
    if (got == 0)
        return 0;
    if (got < 0)
        error(archive_path);
    if (got < HEADER_SIZE)
        bad_format();
    ar->cursor += HEADER_SIZE;
    header_buf[HEADER_SIZE] = '\0';
    if (header_buf[58] != TERMINATOR[0] || header_buf[59] != TERMINATOR[1])
        bad_format();

    MemberHeader &h = member_header;
    h.date = field_value(header_buf + 16, 12, 10);
    h.uid = field_value(header_buf + 28, 6, 10);
    h.gid = field_value(header_buf + 34, 6, 10);
    h.mode = static_cast<uint16_t>(field_value(header_buf + 40, 8, 8));
    h.data_size = field_value(header_buf + 48, 10, 10);

    if (header_buf[0] == ' ')
        bad_format();
    if (memcmp(header_buf, "#1/", 3) != 0) {
        h.long_name_len = 0;
        memcpy(h.member_name, header_buf, 16);
        int end = 16;
        while (end > 0 && h.member_name[end - 1] == ' ')
            --end;
        h.member_name[end] = '\0';
    } else {
        int32_t len = field_value(header_buf + 3, 13, 10);
        if (len < 1 || len > LONG_NAME_MAX)
            bad_format();
        h.long_name_len = len;
        got = archive_read(ar, h.member_name, static_cast<size_t>(len), ar->cursor);
        if (got < 0)
            error(archive_path);
        if (got < len)
            bad_format();
        ar->cursor += len;
        h.member_name[len] = '\0';
        h.data_size -= len;
    }
    // A negative size, or one smaller than the name area, describes no member.
    if (h.data_size < 0)
        bad_format();
    return 1;
}

void member_skip(Archive *ar)
{
    const MemberHeader &h = member_header;
    ar->cursor += static_cast<off_t>(h.data_size) + ((h.data_size + h.long_name_len) & 1);
}

off_t member_pass(Archive *ar, bool *pad_is_newline)
{
    const MemberHeader &h = member_header;
    off_t end = ar->cursor + h.data_size;
    bool odd = ((h.data_size + h.long_name_len) & 1) != 0;
    if (end > ar->length || (odd && end + 1 > ar->length))
        bad_format();
    *pad_is_newline = false;
    if (odd) {
        char pad = 0;
        ssize_t n = archive_read(ar, &pad, 1, end);
        if (n < 0)
            error(archive_path);
        if (n == 0)
            bad_format();
        *pad_is_newline = pad == PAD_BYTE;
    }
    ar->cursor = end + (odd ? 1 : 0);
    return end;
}

void body_copy(const CopyJob *job, int64_t count)
{
    Archive *ar = job->archive;
    int src = ar != nullptr ? ar->fd : job->src_fd;
    OutputBuffer *out = job->gather;
    if (out != nullptr && ar != nullptr && count > 0 &&
        static_cast<size_t>(count) <= out->member_max && out->member_max <= out->size) {
        // A small member: through the window into the gathered output.
        if (out->size - out->length < static_cast<size_t>(count))
            output_flush(out);
        ssize_t got = archive_read(ar, out->data + out->length, static_cast<size_t>(count),
                                   ar->cursor);
        if (got < 0)
            error(job->src_name);
        // A member cut short: what is there goes out before the report, as
        // a copy would have written it.
        out->length += static_cast<size_t>(got);
        if (got < count)
            bad_format();
        ar->cursor += count;
    } else if (count > 0) {
        // Large data goes with the kernel's copy calls, behind what was
        // gathered before it.
        if (out != nullptr)
            output_flush(out);
        int64_t moved = 0;
        CopyFault fault = copy_data(src, ar != nullptr ? &ar->cursor : nullptr, job->dst_fd,
                                    nullptr, count, &moved);
        if (fault == CopyFault::short_source)
            bad_format();
        if (fault == CopyFault::read)
            error(job->src_name);
        if (fault == CopyFault::write)
            error(job->dst_name);
    }
    // An empty member moves no data, but behind a name area of odd length
    // (other writers make them) its pad byte still follows.
    if ((job->pad_flags & COPY_SKIP_SOURCE_PAD) && ((member_header.long_name_len + count) & 1)) {
        ssize_t n;
        if (ar != nullptr) {
            // The archive's pad byte is dropped unread; it only has to be there.
            n = ar->cursor < ar->length ? 1 : 0;
            ar->cursor += n;
        } else {
            char pad;
            do {
                n = read(src, &pad, 1);
            } while (n < 0 && errno == EINTR);
        }
        if (n == 0)
            bad_format();
        if (n < 0)
            error(job->src_name);
    }
    if ((job->pad_flags & COPY_WRITE_DEST_PAD) && ((name_area_written + count) & 1))
        put_or_die(job->dst_fd, &PAD_BYTE, 1, job->dst_name);
}

int64_t member_put(const CopyJob *job, const struct stat *st)
{
    int64_t count;
    int32_t area = 0;
    if (st != nullptr) {
        const char *name = base_name(job->src_name);
        size_t len = strlen(name);
        if (ar_options & OPT_TRUNCATE) {
            if (len > 15) {
                fflush(stdout);
                warnx("warning: %s truncated to %.*s", name, 15, name);
                fflush(stderr);
            }
        } else if (needs_long_form(name, len)) {
            area = name_area_for(len);
        }
        format_header(name, len, area, st);
        put_or_die(job->dst_fd, header_buf, HEADER_SIZE, job->dst_name);
        if (area > 0) {
            put_or_die(job->dst_fd, name, len, job->dst_name);
            size_t fill = static_cast<size_t>(area) - len;
            if (fill > 0)
                put_or_die(job->dst_fd, ZERO_FILL, fill, job->dst_name);
        }
        count = st->st_size;
    } else {
        put_or_die(job->dst_fd, header_buf, HEADER_SIZE, job->dst_name);
        area = member_header.long_name_len;
        if (area > 0)
            put_or_die(job->dst_fd, member_header.member_name, static_cast<size_t>(area),
                       job->dst_name);
        count = member_header.data_size;
    }
    name_area_written = area;
    body_copy(job, count);
    name_area_written = 0;
    return HEADER_SIZE + area + count + ((area + count) & 1);
}

int member_source_open(const char *operand, struct stat *st)
{
    int fd = open(operand, O_RDONLY);
    if (fd < 0) {
        warn("%s", operand);
        return -1;
    }
    int why = 0;
    const char *name = base_name(operand);
    size_t len = strlen(name);
    bool long_form = needs_long_form(name, len);
    if (fstat(fd, st) != 0)
        why = errno;
    else if (S_ISDIR(st->st_mode))
        why = EISDIR;
    else if (len == 0 || ((ar_options & OPT_TRUNCATE) && name[0] == ' '))
        why = EINVAL;
    else if (long_form && name_area_for(len) > LONG_NAME_MAX)
        why = ENAMETOOLONG;
    else if (st->st_size + (long_form ? name_area_for(len) : 0) > INT32_MAX)
        why = EFBIG;
    if (why != 0) {
        close(fd);
        errno = why;
        warn("%s", operand);
        return -1;
    }
    return fd;
}

int spool_create()
{
    if (!tmpdir_read && spool_dir == nullptr) {
        spool_dir = getenv("TMPDIR");
        tmpdir_read = true;
    }
    char path[4096];
    int n;
    if (spool_dir != nullptr)
        n = snprintf(path, sizeof path, "%s/%s", spool_dir, "ar.XXXXXX");
    else
        n = snprintf(path, sizeof path, "%s", "/tmp/ar.XXXXXX");
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        errno = ENAMETOOLONG;
        error(spool_name);
    }

    // No signal may end the run while the spool file still has a name.
    guard_begin(nullptr, nullptr);
    int fd = mkstemp(path);
    if (fd < 0) {
        int saved = errno;
        guard_end();
        errno = saved;
        error(spool_name);
    }
    unlink(path);
    guard_end();
    return fd;
}
