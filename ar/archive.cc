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

#include "ar/options.h"

MemberHeader member_header;
char header_buf[HEADER_SIZE + 1];
const char spool_name[] = "temporary file";

namespace {

constexpr int COPY_BLOCK = 8192;
constexpr char PAD_BYTE = '\n';
constexpr char ZERO_FILL[3] = {0, 0, 0};
constexpr char TERMINATOR[] = "`\n";

bool tmpdir_read = false;
int lock_attempts = 0;
int32_t name_area_written = 0;

// The cut-back of a failed quick append.
int rollback_fd = -1;
off_t rollback_length = 0;

static_assert(sizeof(TERMINATOR) - 1 == 2, "the terminator is two bytes");
static_assert(16 + 12 + 6 + 6 + 8 + 10 + 2 == HEADER_SIZE, "field widths add up to the header");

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

// Writes all of buf, resuming after partial writes; false on failure.
bool write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void put_or_die(int fd, const char *buf, size_t len, const char *name)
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

}  // namespace

void error(const char *name)
{
    int saved = errno;
    if (rollback_fd >= 0) {
        // Cut a half-written member off before the run ends.
        if (ftruncate(rollback_fd, rollback_length) != 0) {
            // Nothing better can be done: the original failure is reported.
        }
    }
    errno = saved;
    err(1, "%s", name);
}

void bad_format()
{
    errno = EINVAL;
    error(archive_path);
}

void archive_rollback_set(int fd, off_t length)
{
    rollback_fd = fd;
    rollback_length = length;
}

int archive_open(int flags, bool *created)
{
    bool made = false;
    int fd = -1;
    if (flags & O_CREAT) {
        fd = open(archive_path, flags | O_EXCL, 0666);
        if (fd >= 0) {
            made = true;
            if (!(ar_options & OPT_CREATE_QUIET))
                warnx("creating archive %s", archive_path);
        } else if (errno != EEXIST) {
            error(archive_path);
        }
    }
    if (fd < 0) {
        fd = open(archive_path, flags, 0666);
        if (fd < 0)
            error(archive_path);
    }
    int access_mode = flags & O_ACCMODE;
    if (made || access_mode != O_RDONLY) {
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
    if (made || access_mode == O_WRONLY) {
        if (!write_all(fd, ARCHIVE_MAGIC, MAGIC_SIZE))
            error(archive_path);
    } else {
        char magic[MAGIC_SIZE];
        ssize_t got;
        do {
            got = read(fd, magic, sizeof magic);
        } while (got < 0 && errno == EINTR);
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
    if (access_mode == O_RDWR)
        archive_written = true;
    if (created != nullptr)
        *created = made;
    return fd;
}

void archive_close(int fd)
{
    close(fd);
}

int header_read(int fd)
{
    ssize_t got = read(fd, header_buf, HEADER_SIZE);
    if (got == 0)
        return 0;
    if (got < 0)
        error(archive_path);
    if (got < HEADER_SIZE)
        bad_format();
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
        got = read(fd, h.member_name, static_cast<size_t>(len));
        if (got < 0)
            error(archive_path);
        if (got < len)
            bad_format();
        h.member_name[len] = '\0';
        h.data_size -= len;
    }
    // A negative size, or one smaller than the name area, describes no member.
    if (h.data_size < 0)
        bad_format();
    return 1;
}

void member_skip(int fd)
{
    const MemberHeader &h = member_header;
    off_t step = static_cast<off_t>(h.data_size) + ((h.data_size + h.long_name_len) & 1);
    if (lseek(fd, step, SEEK_CUR) < 0)
        error(archive_path);
}

void body_copy(const CopyJob *job, int64_t count)
{
    if (count == 0)
        return;
    char buf[COPY_BLOCK];
    int64_t remaining = count;
    ssize_t got = 0;
    while (remaining > 0) {
        size_t want = remaining < COPY_BLOCK ? static_cast<size_t>(remaining) : COPY_BLOCK;
        got = read(job->src_fd, buf, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        remaining -= got;
        put_or_die(job->dst_fd, buf, static_cast<size_t>(got), job->dst_name);
    }
    if (remaining > 0) {
        if (got == 0)
            bad_format();
        error(job->src_name);
    }
    if ((job->pad_flags & COPY_SKIP_SOURCE_PAD) && ((member_header.long_name_len + count) & 1)) {
        char pad;
        ssize_t n = read(job->src_fd, &pad, 1);
        if (n == 0)
            bad_format();
        if (n < 0)
            error(job->src_name);
    }
    if ((job->pad_flags & COPY_WRITE_DEST_PAD) && ((name_area_written + count) & 1))
        put_or_die(job->dst_fd, &PAD_BYTE, 1, job->dst_name);
}

void member_put(const CopyJob *job, const struct stat *st)
{
    int64_t count;
    if (st != nullptr) {
        const char *name = base_name(job->src_name);
        size_t len = strlen(name);
        int32_t area = 0;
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
            name_area_written = static_cast<int32_t>(len);
            size_t fill = static_cast<size_t>(area) - len;
            if (fill > 0) {
                put_or_die(job->dst_fd, ZERO_FILL, fill, job->dst_name);
                name_area_written += static_cast<int32_t>(fill);
            }
        }
        count = st->st_size;
    } else {
        put_or_die(job->dst_fd, header_buf, HEADER_SIZE, job->dst_name);
        int32_t area = member_header.long_name_len;
        if (area > 0) {
            put_or_die(job->dst_fd, member_header.member_name, static_cast<size_t>(area),
                       job->dst_name);
            name_area_written = area;
        }
        count = member_header.data_size;
    }
    body_copy(job, count);
    name_area_written = 0;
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
    if (fstat(fd, st) != 0)
        why = errno;
    else if (S_ISDIR(st->st_mode))
        why = EISDIR;
    else if (len == 0 || ((ar_options & OPT_TRUNCATE) && name[0] == ' '))
        why = EINVAL;
    else if (needs_long_form(name, len) && name_area_for(len) > LONG_NAME_MAX)
        why = ENAMETOOLONG;
    else if (st->st_size + (needs_long_form(name, len) ? name_area_for(len) : 0) > INT32_MAX)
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

void archive_rebuild(int archive_fd, const int *spools, int count)
{
    off_t lengths[3];
    off_t body = 0;
    for (int i = 0; i < count; ++i) {
        lengths[i] = lseek(spools[i], 0, SEEK_CUR);
        if (lengths[i] < 0)
            error(spool_name);
        body += lengths[i];
    }
    off_t old_length = lseek(archive_fd, 0, SEEK_END);
    if (old_length < 0)
        error(archive_path);
    if (MAGIC_SIZE + body > old_length) {
        // Reserve the whole new body before any of it is overwritten.
        if (fallocate(archive_fd, 0, MAGIC_SIZE, body) != 0 && errno != EOPNOTSUPP &&
            errno != ENOSYS) {
            int saved = errno;
            if (ftruncate(archive_fd, old_length) != 0) {
                // The reservation's failure is what gets reported.
            }
            errno = saved;
            error(archive_path);
        }
    }
    if (lseek(archive_fd, MAGIC_SIZE, SEEK_SET) < 0)
        error(archive_path);
    for (int i = 0; i < count; ++i) {
        if (lseek(spools[i], 0, SEEK_SET) < 0)
            error(spool_name);
        CopyJob back = {spools[i], spool_name, archive_fd, archive_path, 0};
        body_copy(&back, lengths[i]);
    }
    if (ftruncate(archive_fd, MAGIC_SIZE + body) != 0)
        error(archive_path);
}
