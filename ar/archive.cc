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
// The open archive is read with positioned reads at archive_cursor, so a
// member that is passed over costs no system call at all.
#include "ar/archive.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "ar/fileio.h"
#include "ar/options.h"

MemberHeader member_header;
char header_buf[HEADER_SIZE + 1];
const char spool_name[] = "temporary file";
off_t member_offset = 0;
off_t archive_cursor = MAGIC_SIZE;

namespace {

constexpr char PAD_BYTE = '\n';
constexpr char ZERO_FILL[3] = {0, 0, 0};
constexpr char TERMINATOR[] = "`\n";

static_assert(sizeof(TERMINATOR) - 1 == 2, "the terminator is two bytes");
static_assert(16 + 12 + 6 + 6 + 8 + 10 + 2 == HEADER_SIZE, "field widths add up to the header");
static_assert(sizeof(off_t) == 8, "archives beyond 2 GiB need 64-bit file offsets");

bool tmpdir_read = false;
int lock_attempts = 0;
int32_t name_area_written = 0;
int open_archive = -1;
off_t opened_length = 0;

// What a fatal report undoes first.
void (*failure_undo)() = nullptr;

// Held back while the archive is not whole.
sigset_t critical_signals;
sigset_t mask_before_critical;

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

// Converts one header field as strtol would, kept within the signed 32-bit
// range.
int32_t field_value(const char *field, int width, int base)
{
    char scratch[16];
    memcpy(scratch, field, static_cast<size_t>(width));
    scratch[width] = '\0';
    long long v = strtoll(scratch, nullptr, base);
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

// Takes the exclusive lock, retrying a busy one once a second; the count of
// busy answers is kept over the life of the process.
void lock_archive(int fd)
{
    int rc;
    for (;;) {
        rc = flock(fd, LOCK_EX | LOCK_NB);
        if (rc == 0 || errno != EAGAIN)
            break;
        sleep(1);
        ++lock_attempts;
        if (lock_attempts > 9)
            break;
    }
    if (rc != 0 && lock_error_is_fatal(errno))
        error(archive_path);
}

// Makes a new archive that no other run can see before it holds its magic
// and its lock: an unnamed file in the archive's directory, linked under
// the archive's name at the end. Returns -1 when that is not possible here
// (no support for unnamed files or for linking them, or the name appeared
// meanwhile); the caller then goes the plain way. Any other failure ends
// the run as the plain way would.
int create_unseen(int flags)
{
    char dir[4096];
    const char *slash = strrchr(archive_path, '/');
    if (slash == nullptr) {
        strcpy(dir, ".");
    } else {
        size_t len = slash == archive_path ? 1 : static_cast<size_t>(slash - archive_path);
        if (len >= sizeof dir)
            return -1;
        memcpy(dir, archive_path, len);
        dir[len] = '\0';
    }
    int fd = open(dir, O_TMPFILE | (flags & O_ACCMODE), 0666);
    if (fd < 0)
        return -1;
    if (!write_all(fd, ARCHIVE_MAGIC, MAGIC_SIZE)) {
        // Report as the plain way does: the file was made, its magic was not.
        int saved = errno;
        if (!(ar_options & OPT_CREATE_QUIET))
            warnx("creating archive %s", archive_path);
        errno = saved;
        error(archive_path);
    }
    lock_archive(fd);
    char proc_path[64];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc_path, AT_FDCWD, archive_path, AT_SYMLINK_FOLLOW) != 0) {
        if (errno != EEXIST && errno != ENOENT && errno != EPERM && errno != EXDEV &&
            errno != ENOSYS && errno != EOPNOTSUPP)
            error(archive_path);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void error(const char *name)
{
    int saved = errno;
    if (failure_undo != nullptr) {
        void (*undo)() = failure_undo;
        failure_undo = nullptr;
        undo();
    }
    errno = saved;
    err(1, "%s", name);
}

void bad_format()
{
    errno = EINVAL;
    error(archive_path);
}

void archive_on_failure(void (*undo)())
{
    failure_undo = undo;
}

void critical_begin()
{
    sigemptyset(&critical_signals);
    sigaddset(&critical_signals, SIGINT);
    sigaddset(&critical_signals, SIGTERM);
    sigaddset(&critical_signals, SIGHUP);
    sigaddset(&critical_signals, SIGQUIT);
    sigprocmask(SIG_BLOCK, &critical_signals, &mask_before_critical);
}

void critical_end()
{
    // A signal that arrived meanwhile is delivered here, with the archive whole.
    sigprocmask(SIG_SETMASK, &mask_before_critical, nullptr);
}

int archive_open(int flags, bool *created)
{
    bool made = false;
    bool unseen = false;  // made complete, with magic and lock, before it had a name
    int fd = -1;
    if (flags & O_CREAT) {
        fd = open(archive_path, flags & ~O_CREAT, 0666);
        if (fd < 0 && errno == ENOENT) {
            fd = create_unseen(flags);
            made = unseen = fd >= 0;
        }
        if (fd < 0) {
            fd = open(archive_path, flags | O_EXCL, 0666);
            if (fd >= 0)
                made = true;
            else if (errno != EEXIST)
                error(archive_path);
        }
        if (made && !(ar_options & OPT_CREATE_QUIET))
            warnx("creating archive %s", archive_path);
    }
    if (fd < 0) {
        fd = open(archive_path, flags, 0666);
        if (fd < 0)
            error(archive_path);
    }
    int access_mode = flags & O_ACCMODE;
    if (!unseen && (made || access_mode != O_RDONLY))
        lock_archive(fd);
    if (made || access_mode == O_WRONLY) {
        if (!unseen && !write_all(fd, ARCHIVE_MAGIC, MAGIC_SIZE)) {
            // A file this run made but could not give its magic is no
            // archive; it goes, so the failed run leaves nothing behind.
            if (made) {
                int saved = errno;
                unlink(archive_path);
                errno = saved;
            }
            error(archive_path);
        }
    } else {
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
    struct stat st;
    if (fstat(fd, &st) != 0)
        error(archive_path);
    opened_length = st.st_size;
    if (lseek(fd, MAGIC_SIZE, SEEK_SET) < 0)
        error(archive_path);
    open_archive = fd;
    archive_cursor = MAGIC_SIZE;
    if (access_mode == O_RDWR)
        archive_written = true;
    if (created != nullptr)
        *created = made;
    return fd;
}

off_t archive_length()
{
    return opened_length;
}

void archive_close(int fd)
{
    if (fd == open_archive)
        open_archive = -1;
    close(fd);
}

int header_read(int fd)
{
    member_offset = archive_cursor;
    ssize_t got = read_at(fd, header_buf, HEADER_SIZE, archive_cursor);
    if (got == 0)
        return 0;
    if (got < 0)
        error(archive_path);
    if (got < HEADER_SIZE)
        bad_format();
    archive_cursor += HEADER_SIZE;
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
        got = read_at(fd, h.member_name, static_cast<size_t>(len), archive_cursor);
        if (got < 0)
            error(archive_path);
        if (got < len)
            bad_format();
        archive_cursor += len;
        h.member_name[len] = '\0';
        h.data_size -= len;
    }
    // A negative size, or one smaller than the name area, describes no member.
    if (h.data_size < 0)
        bad_format();
    return 1;
}

void member_skip(int)
{
    const MemberHeader &h = member_header;
    archive_cursor += static_cast<off_t>(h.data_size) + ((h.data_size + h.long_name_len) & 1);
}

void body_copy(const CopyJob *job, int64_t count)
{
    bool from_archive = job->src_fd == open_archive;
    // An empty member moves no data, but behind a name area of odd length
    // (other writers make them) its pad byte still follows.
    if (count > 0) {
        int64_t moved = 0;
        CopyFault fault = copy_data(job->src_fd, from_archive ? &archive_cursor : nullptr,
                                    job->dst_fd, nullptr, count, &moved);
        if (fault == CopyFault::short_source)
            bad_format();
        if (fault == CopyFault::read)
            error(job->src_name);
        if (fault == CopyFault::write)
            error(job->dst_name);
    }
    if ((job->pad_flags & COPY_SKIP_SOURCE_PAD) && ((member_header.long_name_len + count) & 1)) {
        char pad;
        ssize_t n;
        if (from_archive) {
            // The archive's pad byte is dropped unread; it only has to be there.
            n = archive_cursor < opened_length ? 1 : 0;
            archive_cursor += n;
        } else {
            do {
                n = read(job->src_fd, &pad, 1);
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
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    int fd = mkstemp(path);
    if (fd < 0) {
        int saved = errno;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        errno = saved;
        error(spool_name);
    }
    unlink(path);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return fd;
}
