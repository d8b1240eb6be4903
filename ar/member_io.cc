// Member data on its way into the archive.
#include "ar/member_io.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "ar/change.h"
#include "ar/failure.h"
#include "ar/fileio.h"
#include "ar/format.h"
#include "ar/options.h"

const char spool_name[] = "temporary file";

namespace {

// The fill after a long name is written from here in one call, so name_area_for must not exceed
// the name's length by more than three bytes.
constexpr char ZERO_FILL[3] = {0, 0, 0};

// The header of the fresh member being written.
char header_buf[HEADER_SIZE + 1];
bool tmpdir_read = false;
int32_t name_area_written = 0;

// With dst_at set, the bytes go to that offset and the cursor then moves past them, so consecutive
// calls write back to back; without it the descriptor's own position does this.
void put_or_die(const CopyJob *job, const void *buf, size_t len)
{
    bool ok = job->dst_at != nullptr ? pwrite_all(job->dst_fd, buf, len, *job->dst_at)
                                     : write_all(job->dst_fd, buf, len);
    if (!ok)
        error(job->dst_name);
    if (job->dst_at != nullptr)
        *job->dst_at += static_cast<off_t>(len);
}

}  // namespace

void body_copy(const CopyJob *job, int64_t count)
{
    // A count of zero skips the copy but still reaches the pad test below.
    CopyFault fault = CopyFault::none;
    if (count > 0) {
        int64_t moved = 0;
        fault = copy_data(job->src_fd, nullptr, job->dst_fd, job->dst_at, count, &moved);
    }
    if (fault == CopyFault::short_source)
        bad_format();
    if (fault == CopyFault::read)
        error(job->src_name);
    if (fault == CopyFault::write)
        error(job->dst_name);
    // The name area counts towards the parity: an area of 20 with 5 bytes of data makes 25, so one
    // pad byte follows.
    if ((job->pad_flags & COPY_WRITE_DEST_PAD) && ((name_area_written + count) & 1))
        put_or_die(job, &PAD_BYTE, 1);
}

int64_t member_put(const CopyJob *job, const struct stat *st)
{
    int32_t area = 0;
    const char *name = base_name(job->src_name);
    size_t len = strlen(name);
    if (ar_options & OPT_TRUNCATE) {
        if (len > 15) {
            // Flushing standard output first keeps the warning in order with what was printed
            // before it.
            fflush(stdout);
            warnx("warning: %s truncated to %.*s", name, 15, name);
            fflush(stderr);
        }
    } else if (needs_long_form(name, len)) {
        area = name_area_for(len);
    }
    format_header(header_buf, name, len, area, st);
    put_or_die(job, header_buf, HEADER_SIZE);
    if (area > 0) {
        put_or_die(job, name, len);
        size_t fill = static_cast<size_t>(area) - len;
        if (fill > 0)
            put_or_die(job, ZERO_FILL, fill);
    }
    // The header already states this size, so bytes added to the file since its fstat are not
    // copied.
    int64_t count = st->st_size;
    // body_copy reads the area from this variable for its parity test; the reset keeps it out of
    // later copies that have no name area.
    name_area_written = area;
    body_copy(job, count);
    name_area_written = 0;
    return HEADER_SIZE + area + count + ((area + count) & 1);
}

int member_source_try(const char *operand, struct stat *st, int *why, bool without_wait)
{
    int fd = open(operand, O_RDONLY | O_CLOEXEC | (without_wait ? O_NONBLOCK : 0));
    if (fd < 0) {
        *why = errno;
        return -1;
    }
    *why = 0;
    const char *name = base_name(operand);
    size_t len = strlen(name);
    bool long_form = needs_long_form(name, len);
    if (fstat(fd, st) != 0)
        *why = errno;
    else if (S_ISDIR(st->st_mode))
        *why = EISDIR;
    else if (without_wait && !S_ISREG(st->st_mode)) {
        close(fd);
        return -2;
    } else if (len == 0 || ((ar_options & OPT_TRUNCATE) && name[0] == ' '))
        *why = EINVAL;
    else if (long_form && name_area_for(len) > LONG_NAME_MAX)
        *why = ENAMETOOLONG;
    else if (st->st_size + (long_form ? name_area_for(len) : 0) > INT32_MAX)
        *why = EFBIG;
    if (*why != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void member_source_refused(const char *operand, int why)
{
    // warn takes its text from errno.
    errno = why;
    warn("%s", operand);
}

int member_source_open(const char *operand, struct stat *st)
{
    int why = 0;
    int fd = member_source_try(operand, st, &why, false);
    if (fd < 0)
        member_source_refused(operand, why);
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
    // A cut path would have lost part of the XXXXXX that mkostemp needs at its end.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        errno = ENAMETOOLONG;
        error(spool_name);
    }

    // No signal may end the run while the spool file still has a name.
    guard_begin();
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
        // guard_end may change errno, which error reports.
        int saved = errno;
        guard_end();
        errno = saved;
        error(spool_name);
    }
    // The file lives on until its descriptor is closed.
    unlink(path);
    guard_end();
    return fd;
}

off_t file_size_limit()
{
    struct rlimit rl;
    // A limit above INT64_MAX would turn negative as off_t, so it counts as none.
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
        rl.rlim_cur > static_cast<rlim_t>(INT64_MAX))
        return -1;
    return static_cast<off_t>(rl.rlim_cur);
}
