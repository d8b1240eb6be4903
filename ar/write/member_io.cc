// Member data on its way into the archive.
//
// Fresh members that go to the archive's end (quick append, a new archive)
// are gathered: header, name area, data read from the file and pad byte go
// into one buffer, written out in large writes that end on page
// boundaries of the archive. One copy call per member at an offset that is
// not block-aligned was measured slower than these writes on ext4, xfs and
// btrfs alike (on btrfs by three times), so the data of every size is read
// and written; the kernel's copy calls stay for member copies and spools.
// The gathered bytes go out before anything depends on them: a commit, a
// progress line or warning that must follow the members before it, an
// undo. A write that fails loses the members in it: the undo cuts the
// archive back to the last member that reached the file whole.
#include "ar/write/member_io.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "ar/base/failure.h"
#include "ar/base/fileio.h"
#include "ar/base/format.h"
#include "ar/base/options.h"

namespace {

constexpr char ZERO_FILL[3] = {0, 0, 0};

// The header of the fresh member being written.
char header_buf[HEADER_SIZE + 1];
int32_t name_area_written = 0;

// The gathered writes of fresh members: data[0, length) goes to fd at at.
// ends holds the ends of the whole members among them; every member that
// ends at or before whole is on the file. 256 KiB stays in the core's own
// cache between the read that fills it and the write that empties it: a
// new archive of the library's 2000 members without syncs took about a
// tenth less than with 1 MiB on ext4 and xfs; 128 and 512 KiB did no
// better.
constexpr size_t GATHER_SIZE = 256 * 1024;
constexpr int GATHER_ENDS = 1024;
constexpr size_t GATHER_PAGE = 4096;
struct Gather {
    int fd;
    const char *name;
    size_t length;
    off_t at;
    off_t whole;
    bool failed;  // a write failed: nothing more goes out
    int end_count;
    off_t ends[GATHER_ENDS];
};
Gather gather = {-1, nullptr, 0, 0, 0, false, 0, {}};
// Untouched until a fresh member is gathered: a reader never pays for it.
alignas(4096) char gather_data[GATHER_SIZE];

// Writes data[0, len) at gather.at, dropping it from the buffer; false
// with errno when a write fails, the part that went out dropped all the
// same and the whole members in it counted.
bool gather_write(size_t len)
{
    size_t done = 0;
    bool ok = pwrite_counted(gather.fd, gather_data, len, gather.at, &done);
    if (!ok)
        gather.failed = true;
    off_t reached = gather.at + static_cast<off_t>(done);
    int kept = 0;
    for (int i = 0; i < gather.end_count; ++i) {
        if (gather.ends[i] <= reached)
            gather.whole = gather.ends[i];
        else
            gather.ends[kept++] = gather.ends[i];
    }
    gather.end_count = kept;
    memmove(gather_data, gather_data + done, gather.length - done);
    gather.length -= done;
    gather.at = reached;
    return ok;
}

// Writes out what is gathered up to the last page boundary it reaches, so
// that each write covers whole pages of the file, or with all, everything;
// a failed write ends the run.
void gather_spill(bool all = false)
{
    size_t len = gather.length;
    off_t end = gather.at + static_cast<off_t>(len);
    off_t page_end = end & ~static_cast<off_t>(GATHER_PAGE - 1);
    if (!all && page_end > gather.at)
        len = static_cast<size_t>(page_end - gather.at);
    if (len > 0 && !gather_write(len))
        error(gather.name);
}

// Starts gathering for the job's destination at *job->dst_at, after what
// was gathered for another place.
void gather_join(const CopyJob *job)
{
    if (gather.fd == job->dst_fd && gather.at + static_cast<off_t>(gather.length) == *job->dst_at)
        return;
    gather_flush();
    gather.fd = job->dst_fd;
    gather.name = job->dst_name;
    gather.at = *job->dst_at;
    gather.whole = gather.at;
    gather.failed = false;
    gather.end_count = 0;
}

// Gathers len bytes for the job's destination.
void gather_put(const CopyJob *job, const void *buf, size_t len)
{
    if (GATHER_SIZE - gather.length < len)
        gather_spill();
    memcpy(gather_data + gather.length, buf, len);
    gather.length += len;
    *job->dst_at += static_cast<off_t>(len);
}

// Reads count bytes of a fresh member's data from its file into the
// gathered writes.
void gather_data_from(const CopyJob *job, int64_t count)
{
    while (count > 0) {
        if (gather.length == GATHER_SIZE)
            gather_spill();
        size_t room = GATHER_SIZE - gather.length;
        size_t want = count < static_cast<int64_t>(room) ? static_cast<size_t>(count) : room;
        ssize_t got = read(job->src_fd, gather_data + gather.length, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error(job->src_name);
        // The file shrank since it was measured.
        if (got == 0)
            bad_format(job->archive);
        gather.length += static_cast<size_t>(got);
        *job->dst_at += got;
        count -= got;
    }
}

void put_or_die(const CopyJob *job, const void *buf, size_t len)
{
    if (job->pad_flags & COPY_GATHER_DEST) {
        gather_put(job, buf, len);
        return;
    }
    bool ok = job->dst_at != nullptr ? pwrite_all(job->dst_fd, buf, len, *job->dst_at)
                                     : write_all(job->dst_fd, buf, len);
    if (!ok)
        error(job->dst_name);
    if (job->dst_at != nullptr)
        *job->dst_at += static_cast<off_t>(len);
}

}  // namespace

void gather_flush()
{
    gather_spill(true);
    gather.fd = -1;
}

off_t gather_settle(off_t keep)
{
    if (gather.fd < 0 || keep <= gather.at)
        return keep;
    // The member whose write failed is cut off with those behind it.
    if (gather.failed)
        return gather.whole < keep ? gather.whole : keep;
    off_t gathered_end = gather.at + static_cast<off_t>(gather.length);
    off_t through = keep < gathered_end ? keep : gathered_end;
    if (gather_write(static_cast<size_t>(through - gather.at)) && through == keep)
        return keep;
    return gather.whole < keep ? gather.whole : keep;
}

void body_copy(const CopyJob *job, int64_t count)
{
    CopyFault fault = CopyFault::none;
    if (count > 0 && (job->pad_flags & COPY_GATHER_DEST)) {
        gather_data_from(job, count);
    } else if (count > 0) {
        int64_t moved = 0;
        fault = copy_data(job->src_fd, nullptr, job->dst_fd, job->dst_at, count, &moved);
    }
    if (fault == CopyFault::short_source)
        bad_format(job->archive);
    if (fault == CopyFault::read)
        error(job->src_name);
    if (fault == CopyFault::write)
        error(job->dst_name);
    if ((job->pad_flags & COPY_WRITE_DEST_PAD) && ((name_area_written + count) & 1))
        put_or_die(job, &PAD_BYTE, 1);
}

int64_t member_put(const CopyJob *job, const struct stat *st)
{
    int32_t area = 0;
    const char *name = base_name(job->src_name);
    size_t len = strlen(name);
    if (job->pad_flags & COPY_GATHER_DEST)
        gather_join(job);
    if (ar_options & OPT_TRUNCATE) {
        if (len > 15) {
            // The warning comes after the members before have been written,
            // as it would without the gathering.
            if (job->pad_flags & COPY_GATHER_DEST)
                gather_spill(true);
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
    int64_t count = st->st_size;
    name_area_written = area;
    body_copy(job, count);
    name_area_written = 0;
    if (job->pad_flags & COPY_GATHER_DEST) {
        if (gather.end_count == GATHER_ENDS)
            gather_spill();
        gather.ends[gather.end_count++] = *job->dst_at;
    }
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

off_t file_size_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
        rl.rlim_cur > static_cast<rlim_t>(INT64_MAX))
        return -1;
    return static_cast<off_t>(rl.rlim_cur);
}
