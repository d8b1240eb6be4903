// Member data on its way in and out of the archive.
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

constexpr char ZERO_FILL[3] = {0, 0, 0};

// The header of the fresh member being written.
char header_buf[HEADER_SIZE + 1];
bool tmpdir_read = false;
int32_t name_area_written = 0;
// Output to write out before a fatal report.
OutputBuffer *pending_output = nullptr;

void put_or_die(int fd, const void *buf, size_t len, const char *name)
{
    if (!write_all(fd, buf, len))
        error(name);
}

void write_pending(void *context)
{
    // Best effort: the report that follows is what matters.
    OutputBuffer *out = static_cast<OutputBuffer *>(context);
    pending_output = nullptr;
    if (out->length > 0)
        write_all(out->fd, out->data, out->length);
    out->length = 0;
}

}  // namespace

void output_flush(OutputBuffer *out)
{
    size_t length = out->length;
    out->length = 0;
    if (length > 0 && !write_all(out->fd, out->data, length))
        error(out->name);
}

void before_report(OutputBuffer *out)
{
    if (pending_output != nullptr)
        failure_hook_remove(write_pending, pending_output);
    pending_output = out;
    if (out != nullptr)
        failure_hook_add(write_pending, out);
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
    // (other writers make them) its pad byte still follows. It is dropped
    // unread; it only has to be there.
    if ((job->pad_flags & COPY_SKIP_SOURCE_PAD) && ((member_header.long_name_len + count) & 1)) {
        if (ar->cursor >= ar->length)
            bad_format();
        ar->cursor += 1;
    }
    if ((job->pad_flags & COPY_WRITE_DEST_PAD) && ((name_area_written + count) & 1))
        put_or_die(job->dst_fd, &PAD_BYTE, 1, job->dst_name);
}

int64_t member_put(const CopyJob *job, const struct stat *st)
{
    int32_t area = 0;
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
    format_header(header_buf, name, len, area, st);
    put_or_die(job->dst_fd, header_buf, HEADER_SIZE, job->dst_name);
    if (area > 0) {
        put_or_die(job->dst_fd, name, len, job->dst_name);
        size_t fill = static_cast<size_t>(area) - len;
        if (fill > 0)
            put_or_die(job->dst_fd, ZERO_FILL, fill, job->dst_name);
    }
    int64_t count = st->st_size;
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

off_t file_size_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
        rl.rlim_cur > static_cast<rlim_t>(INT64_MAX))
        return -1;
    return static_cast<off_t>(rl.rlim_cur);
}
