// The in-place rewrite.
//
// The plan lists the new body as runs. A kept run that stays where it is
// costs nothing. When every kept run keeps its order (replace, delete), the
// runs are moved within the file: first those that move towards the front,
// front to back, then those that move towards the end, back to front; no
// run is overwritten before it has been moved. Fresh members and pad bytes
// are written last, into the places that are free by then. When kept runs
// change order (move), those that do not stay in place are first copied
// out into a spool and from then on are written like fresh members: only
// the members a move names, when that leaves the others in order, so that a
// move copies each byte at most once besides the moved members.
//
// The rewrite is a change (ar/write/change.cc): before anything is written, the
// stretches it overwrites or cuts off are named, and change_begin saves
// them in the journal and marks the archive; a growing archive then
// reserves its new length, so a full disk is found before the body
// changes. A failure the run sees is undone from the journal, and so is a
// SIGKILL or the machine stopping, by the next run. A plan that only adds
// behind the old end is an append and needs no journal. Where no journal
// can be made, the bytes that the new body drops (replaced and deleted
// members, pad bytes that become newlines) are saved in an undo spool, and
// the rewrite's own undo moves every run that has moved back, puts the
// saved bytes back and restores the old length; that covers only the
// failures the process sees (a read or write error, a file-size limit, a
// malformed member found late). Either way the failure is reported once
// the archive is whole again, and signals are held back until then.
#include "ar/write/rebuild.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "ar/base/failure.h"
#include "ar/base/fileio.h"
#include "ar/base/options.h"
#include "ar/base/spool.h"
#include "ar/safety/undo.h"
#include "ar/write/change.h"
#include "ar/write/member_io.h"
#include "support/mem.h"

namespace {

constexpr char NEWLINE = '\n';

// A stretch of the old body that the new one drops, saved at undo_at in
// the file saved_in.
struct Gap {
    off_t from;
    int64_t length;
    int saved_in;
    off_t undo_at;
};

// A kept run that was copied out of the archive before the rewrite: its
// old bytes stay in the spool, which also serves the undo.
struct CopiedRun {
    off_t from;
    int64_t length;
    int spool;
    off_t at;
};

// One rewrite under way: what the undo needs to put the old archive back.
struct Rewrite {
    const char *path;  // the archive's name as typed
    int fd;
    off_t old_length;
    off_t size_limit;  // the file-size limit, or -1: no write reached past it
    Segment *runs;     // the whole new body, in order
    int32_t count;
    off_t *place;      // where each run goes
    bool *relocated;   // the run comes from a plan whose members change order
    CopiedRun *copied; // in ascending order of from
    int32_t copied_count;
    Gap *gaps;
    int32_t gap_count;
    int undo_spool;
    bool writing;      // past the reservation: the body may have changed
};

void append(Plan *plan, SegmentKind kind, int spool, off_t from, int64_t length)
{
    if (length == 0)
        return;
    if (plan->count > 0 && kind != SegmentKind::pad) {
        Segment &last = plan->items[plan->count - 1];
        if (last.kind == kind && last.spool == spool && last.from + last.length == from) {
            last.length += length;
            return;
        }
    }
    if (plan->count == plan->slots) {
        plan->slots = plan->slots == 0 ? 64 : plan->slots * 2;
        plan->items = static_cast<Segment *>(
            mem_realloc(plan->items, static_cast<size_t>(plan->slots) * sizeof(Segment)));
    }
    plan->items[plan->count++] = Segment{kind, spool, from, length, 0};
}

bool is_kept(const Segment &s)
{
    return s.kind == SegmentKind::kept;
}

// Moves kept run i into its place.
void move_run(Rewrite *rw, int32_t i)
{
    Segment &s = rw->runs[i];
    int64_t moved = 0;
    CopyFault fault = move_within(rw->fd, s.from, rw->place[i], s.length, &moved);
    s.moved = moved;
    if (fault == CopyFault::short_source)
        bad_format(rw->path);
    if (fault != CopyFault::none)
        error(rw->path);
}

// The part of len bytes written at offset that lies below the file-size
// limit: nothing past the limit was ever written, so nothing there needs
// putting back.
int64_t below_limit(const Rewrite *rw, off_t offset, int64_t len)
{
    if (rw->size_limit < 0 || offset + len <= rw->size_limit)
        return len;
    return offset >= rw->size_limit ? 0 : rw->size_limit - offset;
}

// Moves kept run i back out of its place.
void unmove_run(Rewrite *rw, int32_t i)
{
    Segment &s = rw->runs[i];
    if (s.moved == 0)
        return;
    int64_t ignored = 0;
    if (s.from > rw->place[i]) {
        // Moved towards the front, front first: its first bytes arrived.
        move_within(rw->fd, rw->place[i], s.from, below_limit(rw, s.from, s.moved), &ignored);
    } else {
        int64_t skip = s.length - s.moved;
        move_within(rw->fd, rw->place[i] + skip, s.from + skip,
                    below_limit(rw, s.from + skip, s.moved), &ignored);
    }
    s.moved = 0;
}

// Puts the old archive back: the runs that moved, in the reverse of the
// order they moved in, then the dropped bytes, then the old length, synced.
// Best effort: the failure that started it is what gets reported; true when
// every step went through.
bool undo_rewrite(void *context)
{
    Rewrite *rw = static_cast<Rewrite *>(context);
    if (!rw->writing) {
        // Only the reservation to take back.
        return undo_cut_back(rw->fd, rw->old_length);
    }
    for (int32_t i = 0; i < rw->count; ++i)
        if (is_kept(rw->runs[i]) && rw->runs[i].from < rw->place[i])
            unmove_run(rw, i);
    for (int32_t i = rw->count - 1; i >= 0; --i)
        if (is_kept(rw->runs[i]) && rw->runs[i].from > rw->place[i])
            unmove_run(rw, i);
    bool whole = true;
    for (int32_t g = 0; g < rw->gap_count; ++g) {
        off_t src = rw->gaps[g].undo_at, dst = rw->gaps[g].from;
        int64_t ignored = 0;
        if (copy_data(rw->gaps[g].saved_in, &src, rw->fd, &dst,
                      below_limit(rw, dst, rw->gaps[g].length), &ignored) != CopyFault::none)
            whole = false;
    }
    return whole && undo_cut_back(rw->fd, rw->old_length);
}

// Copies len bytes between two files at explicit offsets, naming the side
// that fails; a source that ends early is the archive's format error.
void transfer(const Rewrite *rw, int src, off_t from, const char *src_name, int dst, off_t to,
              const char *dst_name, int64_t len)
{
    int64_t moved = 0;
    CopyFault fault = copy_data(src, &from, dst, &to, len, &moved);
    if (fault == CopyFault::short_source)
        bad_format(rw->path);
    if (fault == CopyFault::read)
        error(src_name);
    if (fault == CopyFault::write)
        error(dst_name);
}

// Whether the kept runs appear in archive order without overlapping.
bool keeps_order(const Rewrite *rw)
{
    off_t next = 0;
    for (int32_t i = 0; i < rw->count; ++i) {
        const Segment &s = rw->runs[i];
        if (!is_kept(s))
            continue;
        if (s.from < next)
            return false;
        next = s.from + s.length;
    }
    return true;
}

// Copies kept runs that do not stay in place into a spool, those of
// relocated plans only or, with all_moving, every one; they are spooled from
// then on. Copying out the relocated runs leaves the others in archive order
// when the plans are made so (move: the members before the position and
// those from it on); copying out all leaves only runs that are in place
// already. Either way the kept runs that remain are in ascending order
// without overlapping, which save_gaps relies on.
void copy_out(Rewrite *rw, bool all_moving)
{
    int spool = -1;
    off_t end = 0;
    for (int32_t i = 0; i < rw->count; ++i) {
        Segment &s = rw->runs[i];
        if (!is_kept(s) || s.from == rw->place[i] || !(all_moving || rw->relocated[i]))
            continue;
        if (spool < 0)
            spool = spool_create();
        transfer(rw, rw->fd, s.from, rw->path, spool, end, spool_name, s.length);
        rw->copied = static_cast<CopiedRun *>(mem_realloc(
            rw->copied, static_cast<size_t>(rw->copied_count + 1) * sizeof(CopiedRun)));
        rw->copied[rw->copied_count++] = CopiedRun{s.from, s.length, spool, end};
        s = Segment{SegmentKind::spooled, spool, end, s.length, 0};
        end += s.length;
    }
    qsort(rw->copied, static_cast<size_t>(rw->copied_count), sizeof(CopiedRun),
          [](const void *a, const void *b) {
              off_t x = static_cast<const CopiedRun *>(a)->from;
              off_t y = static_cast<const CopiedRun *>(b)->from;
              return x < y ? -1 : x > y ? 1 : 0;
          });
}

void add_gap(Rewrite *rw, int32_t *slots, Gap gap)
{
    if (rw->gap_count == *slots) {
        *slots = *slots == 0 ? 16 : *slots * 2;
        rw->gaps = static_cast<Gap *>(
            mem_realloc(rw->gaps, static_cast<size_t>(*slots) * sizeof(Gap)));
    }
    rw->gaps[rw->gap_count++] = gap;
}

// Saves every stretch of the old body that no kept run covers. It walks the
// kept runs as stretches of the old body in ascending order (see copy_out).
// A stretch that a copied-out run covers is saved already, in its spool;
// the rest is copied into the undo spool.
void save_gaps(Rewrite *rw)
{
    rw->gap_count = 0;
    rw->gaps = nullptr;
    int32_t slots = 0, next_copied = 0;
    off_t cursor = MAGIC_SIZE, undo_end = 0;
    for (int32_t i = 0; i <= rw->count; ++i) {
        off_t start = rw->old_length, next = rw->old_length;
        if (i < rw->count) {
            const Segment &s = rw->runs[i];
            if (!is_kept(s))
                continue;
            start = s.from;
            next = s.from + s.length;
        }
        while (cursor < start) {
            while (next_copied < rw->copied_count &&
                   rw->copied[next_copied].from + rw->copied[next_copied].length <= cursor)
                ++next_copied;
            const CopiedRun *c = next_copied < rw->copied_count ? &rw->copied[next_copied] : nullptr;
            if (c != nullptr && c->from <= cursor) {
                int64_t len = c->from + c->length < start ? c->from + c->length - cursor
                                                          : start - cursor;
                add_gap(rw, &slots, Gap{cursor, len, c->spool, c->at + (cursor - c->from)});
                cursor += len;
                continue;
            }
            off_t stop = c != nullptr && c->from < start ? c->from : start;
            if (rw->undo_spool < 0)
                rw->undo_spool = spool_create();
            add_gap(rw, &slots, Gap{cursor, stop - cursor, rw->undo_spool, undo_end});
            transfer(rw, rw->fd, cursor, rw->path, rw->undo_spool, undo_end, spool_name,
                     stop - cursor);
            undo_end += stop - cursor;
            cursor = stop;
        }
        cursor = next;
    }
}

// The stretches of the old archive that the rewrite writes over or cuts
// off: every run that does not stay where it is, within the old length, and
// what lies past the new length; merged.
JournalExtent *overwritten(const Rewrite *rw, off_t new_length, int32_t *count)
{
    JournalExtent *out = static_cast<JournalExtent *>(
        mem_alloc(static_cast<size_t>(rw->count + 1) * sizeof(JournalExtent)));
    int32_t n = 0;
    for (int32_t i = 0; i < rw->count; ++i) {
        const Segment &s = rw->runs[i];
        if (is_kept(s) && s.from == rw->place[i])
            continue;
        off_t start = rw->place[i];
        off_t end = start + s.length < rw->old_length ? start + s.length : rw->old_length;
        if (end <= start)
            continue;
        if (n > 0 && out[n - 1].offset + out[n - 1].length == start)
            out[n - 1].length += end - start;
        else
            out[n++] = JournalExtent{start, end - start};
    }
    if (new_length < rw->old_length) {
        off_t start = new_length;
        if (n > 0 && out[n - 1].offset + out[n - 1].length >= start) {
            start = out[n - 1].offset + out[n - 1].length;
            out[n - 1].length += rw->old_length - start;
        } else {
            out[n++] = JournalExtent{start, rw->old_length - start};
        }
    }
    *count = n;
    return out;
}

// Lays the plans out as one body behind the magic; returns its end, the
// archive's new length.
off_t lay_out(Rewrite *rw, Plan *const *plans, int count)
{
    rw->count = 0;
    for (int p = 0; p < count; ++p)
        rw->count += plans[p]->count;
    // An empty body still gets its (empty) arrays, so the walks below need
    // no case of their own.
    size_t slots = rw->count > 0 ? static_cast<size_t>(rw->count) : 1;
    rw->runs = static_cast<Segment *>(mem_alloc(slots * sizeof(Segment)));
    rw->place = static_cast<off_t *>(mem_alloc(slots * sizeof(off_t)));
    rw->relocated = static_cast<bool *>(mem_alloc(slots * sizeof(bool)));
    off_t at = MAGIC_SIZE;
    int32_t n = 0;
    for (int p = 0; p < count; ++p) {
        for (int32_t i = 0; i < plans[p]->count; ++i) {
            rw->runs[n] = plans[p]->items[i];
            rw->relocated[n] = plans[p]->relocated;
            rw->place[n] = at;
            at += rw->runs[n].length;
            ++n;
        }
    }
    return at;
}

// The end of the furthest byte the rewrite writes: the new length when the
// archive grows (the reservation), else the end of the furthest run that
// does not stay where it is.
off_t highest_write(const Rewrite *rw, off_t new_length)
{
    off_t end = new_length > rw->old_length ? new_length : 0;
    for (int32_t i = 0; i < rw->count; ++i) {
        const Segment &s = rw->runs[i];
        bool stays = is_kept(s) && s.from == rw->place[i];
        if (!stays && rw->place[i] + s.length > end)
            end = rw->place[i] + s.length;
    }
    return end;
}

}  // namespace

void plan_init(Plan *plan, const Archive *ar, int spool)
{
    *plan = Plan{ar->path, nullptr, 0, 0, spool, 0, false};
}

void plan_keep_member(Plan *plan, Archive *ar)
{
    off_t start = ar->member_start;
    bool pad_is_newline = false;
    off_t end = member_skip_checked(ar, &pad_is_newline);
    append(plan, SegmentKind::kept, -1, start, end - start);
    if (ar->cursor > end) {
        // An odd member: its pad byte is kept when it is a newline, else
        // written anew as one.
        if (pad_is_newline)
            append(plan, SegmentKind::kept, -1, end, 1);
        else
            append(plan, SegmentKind::pad, -1, 0, 1);
    }
}

void plan_put_file(Plan *plan, int file, const char *operand, const struct stat *st)
{
    off_t start = plan->spool_end;
    CopyJob job = {plan->archive, file, operand, plan->spool, &plan->spool_end, spool_name,
                   COPY_WRITE_DEST_PAD};
    member_put(&job, st);
    append(plan, SegmentKind::spooled, plan->spool, start, plan->spool_end - start);
}

void archive_apply(Archive *ar, Plan *const *plans, int count)
{
    Rewrite rw = {};
    rw.path = ar->path;
    rw.fd = ar->fd;
    rw.old_length = ar->length;
    rw.size_limit = file_size_limit();
    rw.undo_spool = -1;
    const off_t new_length = lay_out(&rw, plans, count);
    // A rewrite that would write past the file-size limit fails before
    // anything is written, as a reservation beyond it would. One whose
    // writes all lie below the limit goes ahead, also in an archive that
    // is longer: only writing past the limit fails, shortening never does.
    if (rw.size_limit >= 0 && highest_write(&rw, new_length) > rw.size_limit) {
        errno = EFBIG;
        error(rw.path);
    }

    if (!keeps_order(&rw)) {
        copy_out(&rw, false);
        if (!keeps_order(&rw))
            copy_out(&rw, true);
    }
    // With a journal, the old bytes of what is overwritten go there and the
    // undo puts them back from it; without one, they go to an undo spool
    // and the undo also moves the kept runs back. An append needs neither:
    // cutting it back is its undo.
    int32_t written = 0;
    JournalExtent *extents = overwritten(&rw, new_length, &written);
    change_begin(ar, new_length, extents, written);
    if (written > 0 && ar->journal.fd < 0) {
        save_gaps(&rw);
        change_own_undo(Undo{undo_rewrite, &rw});
    }
    // The body's writes start their way to the disk as they go.
    writeback_pace(rw.fd);

    // From the reservation on, the archive is not whole until the end.
    if (new_length > rw.old_length &&
        fallocate(rw.fd, 0, rw.old_length, new_length - rw.old_length) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        error(rw.path);
    rw.writing = true;
    for (int32_t i = 0; i < rw.count; ++i)
        if (is_kept(rw.runs[i]) && rw.runs[i].from > rw.place[i])
            move_run(&rw, i);
    for (int32_t i = rw.count - 1; i >= 0; --i)
        if (is_kept(rw.runs[i]) && rw.runs[i].from < rw.place[i])
            move_run(&rw, i);
    for (int32_t i = 0; i < rw.count; ++i) {
        const Segment &s = rw.runs[i];
        if (s.kind == SegmentKind::pad) {
            if (!pwrite_all(rw.fd, &NEWLINE, 1, rw.place[i]))
                error(rw.path);
        } else if (s.kind == SegmentKind::spooled) {
            transfer(&rw, s.spool, s.from, spool_name, rw.fd, rw.place[i], rw.path, s.length);
        }
    }
    if (ftruncate(rw.fd, new_length) != 0)
        error(rw.path);
    writeback_pace(-1);
    change_commit(ar);
}
