// The in-place rewrite.
//
// The plan lists the new body as runs. A kept run that stays where it is
// costs nothing. When every kept run keeps its order (replace, delete), the
// runs are moved within the file: first those that move towards the front,
// front to back, then those that move towards the end, back to front; no
// run is overwritten before it has been moved. Fresh members and pad bytes
// are written last, into the places that are free by then. When kept runs
// change order (move), they are first copied out into a spool and written
// back like fresh members.
//
// Before anything is written, the bytes that the new body drops (replaced
// and deleted members, pad bytes that become newlines) are saved in an undo
// spool and a growing archive reserves its new length, so a full disk is
// found before the archive changes. Should a step fail, every run that has
// moved is moved back, the saved bytes are put back and the old length is
// restored before the failure is reported. Interrupts wait until the
// archive is whole again.
#include "ar/rebuild.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "ar/archive.h"
#include "ar/fileio.h"
#include "ar/options.h"
#include "support/mem.h"

namespace {

constexpr char NEWLINE = '\n';

// A stretch of the old body that the new one drops, saved at undo_at.
struct Gap {
    off_t from;
    int64_t length;
    off_t undo_at;
};

// The rewrite under way, for the undo.
struct Rewrite {
    int fd;
    off_t old_length;
    Segment *runs;  // the whole new body, in order
    int32_t count;
    off_t *place;   // where each run goes
    Gap *gaps;
    int32_t gap_count;
    int undo_spool;
} rewrite;

void append(Plan *plan, int src, off_t from, int64_t length)
{
    if (length == 0)
        return;
    if (plan->count > 0) {
        Segment &last = plan->items[plan->count - 1];
        if (last.src == src && src != -1 && last.from + last.length == from) {
            last.length += length;
            return;
        }
    }
    if (plan->count == plan->slots) {
        plan->slots = plan->slots == 0 ? 64 : plan->slots * 2;
        plan->items = static_cast<Segment *>(
            mem_realloc(plan->items, static_cast<size_t>(plan->slots) * sizeof(Segment)));
    }
    plan->items[plan->count++] = Segment{src, from, length, 0};
}

bool is_kept(const Segment &s)
{
    return s.src == rewrite.fd;
}

// Moves kept run i into its place, or back out of it when undoing.
void move_run(int32_t i)
{
    Segment &s = rewrite.runs[i];
    int64_t moved = 0;
    CopyFault fault = move_within(rewrite.fd, s.from, rewrite.place[i], s.length, &moved);
    s.moved = moved;
    if (fault == CopyFault::short_source)
        bad_format();
    if (fault != CopyFault::none)
        error(archive_path);
}

void unmove_run(int32_t i)
{
    Segment &s = rewrite.runs[i];
    if (s.moved == 0)
        return;
    int64_t ignored = 0;
    if (s.from > rewrite.place[i]) {
        // Moved towards the front, front first: its first bytes arrived.
        move_within(rewrite.fd, rewrite.place[i], s.from, s.moved, &ignored);
    } else {
        int64_t skip = s.length - s.moved;
        move_within(rewrite.fd, rewrite.place[i] + skip, s.from + skip, s.moved, &ignored);
    }
    s.moved = 0;
}

// Puts the old archive back: the runs that moved, in the reverse of the
// order they moved in, then the dropped bytes, then the old length.
void undo_rewrite()
{
    for (int32_t i = 0; i < rewrite.count; ++i)
        if (is_kept(rewrite.runs[i]) && rewrite.runs[i].from < rewrite.place[i])
            unmove_run(i);
    for (int32_t i = rewrite.count - 1; i >= 0; --i)
        if (is_kept(rewrite.runs[i]) && rewrite.runs[i].from > rewrite.place[i])
            unmove_run(i);
    for (int32_t g = 0; g < rewrite.gap_count; ++g) {
        off_t src = rewrite.gaps[g].undo_at, dst = rewrite.gaps[g].from;
        int64_t ignored = 0;
        copy_data(rewrite.undo_spool, &src, rewrite.fd, &dst, rewrite.gaps[g].length, &ignored);
    }
    if (ftruncate(rewrite.fd, rewrite.old_length) != 0) {
        // Best effort: the failure that started the undo is what gets reported.
    }
}

// Copies len bytes between two files at explicit offsets, naming the side
// that fails.
void transfer(int src, off_t from, const char *src_name, int dst, off_t to, const char *dst_name,
              int64_t len)
{
    int64_t moved = 0;
    CopyFault fault = copy_data(src, &from, dst, &to, len, &moved);
    if (fault == CopyFault::short_source)
        bad_format();
    if (fault == CopyFault::read)
        error(src_name);
    if (fault == CopyFault::write)
        error(dst_name);
}

// Whether the kept runs appear in archive order without overlapping.
bool keeps_order()
{
    off_t next = 0;
    for (int32_t i = 0; i < rewrite.count; ++i) {
        const Segment &s = rewrite.runs[i];
        if (!is_kept(s))
            continue;
        if (s.from < next)
            return false;
        next = s.from + s.length;
    }
    return true;
}

// Copies every kept run that does not stay in place into a spool, so the
// body can be written like fresh members.
void copy_out_moved_runs()
{
    int spool = -1;
    off_t end = 0;
    for (int32_t i = 0; i < rewrite.count; ++i) {
        Segment &s = rewrite.runs[i];
        if (!is_kept(s) || s.from == rewrite.place[i])
            continue;
        if (spool < 0)
            spool = spool_create();
        transfer(rewrite.fd, s.from, archive_path, spool, end, spool_name, s.length);
        s.src = spool;
        s.from = end;
        end += s.length;
    }
}

// Saves every stretch of the old body that no kept run covers.
void save_gaps()
{
    rewrite.gap_count = 0;
    rewrite.gaps = nullptr;
    int32_t slots = 0;
    off_t cursor = MAGIC_SIZE, undo_end = 0;
    for (int32_t i = 0; i <= rewrite.count; ++i) {
        off_t start = rewrite.old_length, next = rewrite.old_length;
        if (i < rewrite.count) {
            const Segment &s = rewrite.runs[i];
            if (!is_kept(s))
                continue;
            start = s.from;
            next = s.from + s.length;
        }
        if (start > cursor) {
            if (rewrite.undo_spool < 0)
                rewrite.undo_spool = spool_create();
            if (rewrite.gap_count == slots) {
                slots = slots == 0 ? 16 : slots * 2;
                rewrite.gaps = static_cast<Gap *>(
                    mem_realloc(rewrite.gaps, static_cast<size_t>(slots) * sizeof(Gap)));
            }
            rewrite.gaps[rewrite.gap_count++] = Gap{cursor, start - cursor, undo_end};
            transfer(rewrite.fd, cursor, archive_path, rewrite.undo_spool, undo_end, spool_name,
                     start - cursor);
            undo_end += start - cursor;
        }
        cursor = next;
    }
}

}  // namespace

void plan_init(Plan *plan, int spool)
{
    *plan = Plan{nullptr, 0, 0, spool, 0};
}

void plan_keep_member(Plan *plan, int archive_fd)
{
    const MemberHeader &h = member_header;
    off_t end = archive_cursor + h.data_size;
    bool odd = ((h.data_size + h.long_name_len) & 1) != 0;
    // The member's data and pad byte must be there, as a copy would find.
    if (end > archive_length() || (odd && end + 1 > archive_length()))
        bad_format();
    append(plan, archive_fd, member_offset, end - member_offset);
    if (odd) {
        char pad = 0;
        ssize_t n;
        do {
            n = pread(archive_fd, &pad, 1, end);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            error(archive_path);
        if (n == 0)
            bad_format();
        if (pad == NEWLINE)
            append(plan, archive_fd, end, 1);
        else
            append(plan, -1, 0, 1);
    }
    archive_cursor = end + (odd ? 1 : 0);
}

void plan_put_file(Plan *plan, int file, const char *operand, const struct stat *st)
{
    CopyJob job = {file, operand, plan->spool, spool_name, COPY_WRITE_DEST_PAD};
    off_t start = plan->spool_end;
    plan->spool_end += member_put(&job, st);
    append(plan, plan->spool, start, plan->spool_end - start);
}

void archive_apply(int archive_fd, Plan *const *plans, int count)
{
    rewrite.fd = archive_fd;
    rewrite.old_length = archive_length();
    rewrite.undo_spool = -1;
    rewrite.count = 0;
    for (int p = 0; p < count; ++p)
        rewrite.count += plans[p]->count;
    rewrite.runs = static_cast<Segment *>(
        mem_alloc(static_cast<size_t>(rewrite.count) * sizeof(Segment) + 1));
    rewrite.place = static_cast<off_t *>(
        mem_alloc(static_cast<size_t>(rewrite.count) * sizeof(off_t) + 1));
    off_t at = MAGIC_SIZE;
    int32_t n = 0;
    for (int p = 0; p < count; ++p) {
        for (int32_t i = 0; i < plans[p]->count; ++i) {
            rewrite.runs[n] = plans[p]->items[i];
            rewrite.place[n] = at;
            at += rewrite.runs[n].length;
            ++n;
        }
    }
    const off_t new_length = at;

    if (!keeps_order())
        copy_out_moved_runs();
    save_gaps();

    // From the reservation on, the archive is not whole until the end.
    critical_begin();
    if (new_length > rewrite.old_length &&
        fallocate(archive_fd, 0, rewrite.old_length, new_length - rewrite.old_length) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        int saved = errno;
        if (ftruncate(archive_fd, rewrite.old_length) != 0) {
            // The reservation's failure is what gets reported.
        }
        errno = saved;
        error(archive_path);
    }

    archive_on_failure(undo_rewrite);
    for (int32_t i = 0; i < rewrite.count; ++i)
        if (is_kept(rewrite.runs[i]) && rewrite.runs[i].from > rewrite.place[i])
            move_run(i);
    for (int32_t i = rewrite.count - 1; i >= 0; --i)
        if (is_kept(rewrite.runs[i]) && rewrite.runs[i].from < rewrite.place[i])
            move_run(i);
    for (int32_t i = 0; i < rewrite.count; ++i) {
        const Segment &s = rewrite.runs[i];
        if (s.src == -1) {
            if (!pwrite_all(archive_fd, &NEWLINE, 1, rewrite.place[i]))
                error(archive_path);
        } else if (!is_kept(s)) {
            transfer(s.src, s.from, spool_name, archive_fd, rewrite.place[i], archive_path,
                     s.length);
        }
    }
    if (ftruncate(archive_fd, new_length) != 0)
        error(archive_path);
    archive_on_failure(nullptr);
    critical_end();
}
