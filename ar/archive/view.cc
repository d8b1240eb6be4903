// The old archive as a reader sees it.
//
// Sources. Every change that overwrites bytes first names a journal holding
// their old values, and only then marks the archive and writes it
// (ar/write/change.cc); an append writes only behind the old end. So a reader
// serves the old archive from sources that stay put: the saved stretches
// of the journals it holds (open, so their removal changes nothing; the
// oldest wins: its bytes are the oldest), the archive's own bytes
// elsewhere, and nothing past the old length.
//
// The witness. A look must tell whether anything the reader read since the
// last one may have been written by a change in place. One witness decides
// that for each archive:
//
//   1. Where the archive keeps a count of changes in place
//      (ar/safety/count.h), the count. Every change in place moves it on
//      once its writes are done and before the magic comes back, whether
//      it commits or is undone; appends leave it. A look reads the
//      archive's first bytes first and the count after them, so a look that
//      finds the magic and the count it last saw knows that no change in
//      place wrote between the two looks: such a change has its mark in
//      place from before its first write until after its count moved.
//      Appends, a chmod or a touch move nothing a reader goes by.
//   2. Where it keeps none (a file system without user attributes, or an
//      archive that has none yet), the change time and the length, read
//      before the first bytes; a change in place makes its mark's write
//      move the change time visibly (ar/write/change.cc), and an append the
//      length. A finished append then looks like a change that came and went.
//
// A change that began since the last look carries the journal its mark
// names, which records the count (or the stamp) the change began from:
// where that is what the reader last saw, the journal covers everything
// the change writes, and the reader takes it on, once it has checked it as
// an undo would; it must read again only if something it read since the
// last look lies in the journal's stretches. A change that came and went
// between two looks leaves no journal to read through: the view then sees
// the archive as it is now, and the walk must begin afresh. The look never
// jumps: it says what it found (the table in ar/archive/view.h), and the
// walk acts.
#include "ar/archive/view.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "ar/safety/count.h"

namespace {

// A stretch of the archive's own bytes read since the last look.
struct Range {
    off_t from;
    off_t to;
};
constexpr int RANGES_MAX = 256;
// Journals a reader reads through at most; a further change is lost.
constexpr int STACK_MAX = 8;
// A reader looks at the archive at least this often while it reads (a
// change in place takes longer than this, with its five syncs, so it cannot
// come and go unseen between two looks of a reader that is running); its
// walk asks every member whether it is time, and the clock is read every
// so many asks.
constexpr int64_t LOOK_NANOSECONDS = 100000;
constexpr int ASKS_PER_CLOCK = 16;

struct ViewState {
    int fd;
    bool reader;
    const JournalPlace *place;  // null where no journal can be kept
    off_t length;
    Journal stack[STACK_MAX];  // oldest first
    int depth;
    bool counted;    // the archive keeps a count: the count is the witness
    int64_t count;   // the count at which the old archive stands, once the
                     // changes read through have ended
    FileStamp seen;  // the stamp at the last look (the witness without a count)
    Range ranges[RANGES_MAX];
    int range_count;
    int asked;       // times the walk asked whether a look is due since the clock was read
    int64_t looked;  // when the archive was looked at last
};
ViewState view = {};

int64_t now_nanoseconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

ssize_t read_at(int fd, void *buf, size_t len, off_t offset)
{
    ssize_t n;
    do {
        n = pread(fd, buf, len, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The archive's opening as it stands. A writer puts the magic or a mark
// in place with one 8-byte write, but a read beside it may see part of
// each; the first bytes count once two reads in a row agree.
constexpr int OPENING_READS = 4;
Opening read_opening(uint64_t *value)
{
    char first[MAGIC_SIZE], again[MAGIC_SIZE];
    if (read_at(view.fd, first, sizeof first, 0) != MAGIC_SIZE)
        return Opening::other;
    for (int reads = 1; reads < OPENING_READS; ++reads) {
        if (read_at(view.fd, again, sizeof again, 0) != MAGIC_SIZE)
            return Opening::other;
        if (memcmp(first, again, sizeof first) == 0)
            return opening_of(first, value);
        memcpy(first, again, sizeof first);
    }
    return Opening::other;
}

void note_range(off_t from, off_t to)
{
    if (!view.reader || to <= from)
        return;
    if (view.range_count > 0) {
        Range &last = view.ranges[view.range_count - 1];
        // Touching or overlapping the last stretch, or no room for another:
        // the last one grows (reading more than was read is only cautious).
        if ((from <= last.to && to >= last.from) || view.range_count == RANGES_MAX) {
            last.from = std::min(last.from, from);
            last.to = std::max(last.to, to);
            return;
        }
    }
    view.ranges[view.range_count++] = Range{from, to};
}

bool ranges_meet(const Journal &j)
{
    for (int i = 0; i < view.range_count; ++i)
        if (journal_covers_any(&j, view.ranges[i].from, view.ranges[i].to - view.ranges[i].from))
            return true;
    return false;
}

void close_stack()
{
    for (int k = 0; k < view.depth; ++k)
        journal_close(&view.stack[k]);
    view.depth = 0;
}

// The journal the mark of a change names (by its nonce), whole and fit to
// read through with the archive at size: held in *j, or false.
bool journal_of_change(uint64_t nonce, const struct stat &st, Journal *j)
{
    if (view.place == nullptr || journal_of_mark(*view.place, nonce, st, j) != JournalLook::change ||
        !journal_check(j, st.st_size)) {
        journal_close(j);
        return false;
    }
    return true;
}

// What the look reads, in this order: the status, the first bytes, the
// count (where with_count: none is asked for where the stamp witnesses);
// and for the mark of a change in place, its journal (held in *j where it
// is new).
LookFacts read_facts(const struct stat &st, Journal *j, bool with_count)
{
    LookFacts f = {};
    f.stamp = stamp_of(&st);
    f.opening = read_opening(&f.value);
    f.count = with_count ? count_read(view.fd) : COUNT_NONE;
    journal_none(j);
    if (f.opening == Opening::journaled) {
        // The mark of the change read through last: its journal is held
        // open, and known again without a second check.
        const Journal *top = view.depth > 0 ? &view.stack[view.depth - 1] : nullptr;
        f.journal_is_top = top != nullptr && top->nonce == f.value;
        f.journal = f.journal_is_top || journal_of_change(f.value, st, j);
        const Journal &named = f.journal_is_top ? *top : *j;
        f.journal_count = named.count_before;
        f.journal_before = named.before;
    }
    return f;
}

// What the view goes by: its witness as last seen, and where the changes
// read through began and ended.
LookBasis basis_now()
{
    LookBasis b = {};
    b.counted = view.counted;
    b.count = view.count;
    b.seen = view.seen;
    b.length = view.length;
    b.room = view.depth < STACK_MAX;
    b.top = view.depth > 0;
    // Where the ended change left the stamp matters only where the stamp
    // witnesses.
    b.top_ended = !b.counted && b.top && journal_after(&view.stack[view.depth - 1], &b.top_after);
    return b;
}

// Nothing read since is in doubt: the archive as seen now is the last seen.
Look settle(const FileStamp &now)
{
    view.seen = now;
    view.range_count = 0;
    return Look::unchanged;
}

// Takes on the journal of a change that began from the archive as last
// seen; the walk reads again where it read what the change overwrites.
Look take_journal(Journal *j, const FileStamp &now)
{
    view.stack[view.depth++] = *j;
    journal_none(j);
    const Journal &taken = view.stack[view.depth - 1];
    // A change that began from what this reader saw and that counts tells
    // the count the archive stands at once it ends: from there the count is
    // the witness.
    if (taken.count_before != COUNT_NONE) {
        view.counted = true;
        view.count = taken.count_before + 1;
    }
    bool met = ranges_meet(taken);
    settle(now);
    return met ? Look::again : Look::unchanged;
}

// The archive as it is now, seen anew without writing anything: through the
// journal of a change under way (or of one that stopped: its saved bytes
// are the archive before it), within the old length of an append under
// way, or as it stands. False where no archive can be told.
bool see_afresh()
{
    close_stack();
    view.range_count = 0;
    struct stat st;
    if (fstat(view.fd, &st) != 0)
        return false;
    Journal j;
    LookFacts f = read_facts(st, &j, true);
    view.seen = f.stamp;
    view.count = f.count;
    view.counted = f.count != COUNT_NONE;
    if (f.opening == Opening::journaled && f.journal) {
        // Through the journal the witness is the one its change goes by.
        view.counted = false;
        view.length = j.old_length;
        take_journal(&j, f.stamp);
        return true;
    }
    journal_close(&j);
    if (f.opening == Opening::magic) {
        view.length = st.st_size;
        return true;
    }
    // The mark may be younger than the length: an append that began
    // after the fstat began where the one before it ended, past that
    // length. Only appends write this mark, and the file is not cut below
    // where one began until it ends.
    if (f.opening == Opening::append && f.value >= MAGIC_SIZE) {
        view.length = static_cast<off_t>(f.value);
        return true;
    }
    return false;
}

Look look_now()
{
    struct stat st;
    if (fstat(view.fd, &st) != 0)
        return Look::lost;
    view.looked = now_nanoseconds();
    FileStamp now = stamp_of(&st);
    // Nothing wrote the archive, by either witness: nothing more to read.
    if (same_stamp(now, view.seen) && !view.counted)
        return settle(now);
    Journal j;
    LookFacts f = read_facts(st, &j, view.counted);
    switch (look_row(f, basis_now())) {
    case LookRow::settle:
        journal_close(&j);
        return settle(now);
    case LookRow::take:
        return take_journal(&j, now);
    case LookRow::afresh:
        journal_close(&j);
        return see_afresh() ? Look::afresh : Look::lost;
    case LookRow::lost:
        break;
    }
    journal_close(&j);
    return Look::lost;
}

}  // namespace

LookRow look_row(const LookFacts &now, const LookBasis &basis)
{
    // A change without a journal cannot be read through.
    if (now.opening == Opening::unjournaled)
        return LookRow::lost;
    // The count went: it no longer witnesses anything. (One that appears
    // where there was none is no change of bytes; the stamp still decides.)
    if (basis.counted && now.count == COUNT_NONE)
        return LookRow::afresh;
    if (now.opening == Opening::journaled) {
        if (!now.journal)
            return LookRow::lost;
        if (now.journal_is_top)
            return LookRow::settle;
        // A change that began from the archive as this reader last saw it:
        // by the count, or by the stamp (the one the change read through
        // last left when it ended, where there is one).
        bool chained = basis.counted ? now.journal_count == basis.count
                       : !basis.top  ? same_stamp(now.journal_before, basis.seen)
                                     : basis.top_ended && same_stamp(now.journal_before, basis.top_after);
        if (!chained)
            return LookRow::afresh;
        return basis.room ? LookRow::take : LookRow::lost;
    }
    // Appends write only behind the old end: one under way from the old
    // length or beyond, or appends that came and went.
    bool whole = now.opening == Opening::magic ||
                 (now.opening == Opening::append && now.value >= static_cast<uint64_t>(basis.length));
    if (!whole)
        return LookRow::afresh;
    if (basis.counted)
        return now.count == basis.count ? LookRow::settle : LookRow::afresh;
    if (same_stamp(now.stamp, basis.seen) || (basis.top_ended && same_stamp(now.stamp, basis.top_after)))
        return LookRow::settle;
    return LookRow::afresh;
}

namespace {

// The journal of the stack that supplies the byte at pos (the oldest that
// saved it), with the saved stretch, or -1; *next is where the next saved
// stretch of any journal begins behind pos.
int source_of(off_t pos, const JournalStretch **stretch, off_t *next)
{
    *next = INT64_MAX;
    int found = -1;
    for (int k = view.depth - 1; k >= 0; --k) {
        const Journal &j = view.stack[k];
        // The stretches are in order: find the first that ends behind pos.
        int32_t lo = 0, hi = j.count;
        while (lo < hi) {
            int32_t mid = lo + (hi - lo) / 2;
            if (j.stretches[mid].offset + j.stretches[mid].length <= pos)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo == j.count)
            continue;
        const JournalStretch &s = j.stretches[lo];
        if (s.offset <= pos) {
            found = k;
            *stretch = &s;
        } else {
            *next = std::min(*next, s.offset);
        }
    }
    if (found >= 0) {
        // Bytes behind the stretch may come from elsewhere.
        *next = std::min(*next, (*stretch)->offset + (*stretch)->length);
    }
    return found;
}

}  // namespace

void view_begin(int fd, Role role, const JournalPlace *place, Found *found)
{
    view_end();
    view.fd = fd;
    view.reader = role == Role::reader;
    view.looked = now_nanoseconds();
    view.place = place;
    view.length = found->length;
    view.seen = found->stamp;
    // Read after the first bytes, by recovery.
    view.count = found->count;
    const Journal &j = found->journal;
    // Through a journal the witness is the one its change goes by.
    view.counted = found->count != COUNT_NONE && (j.fd < 0 || j.count_before != COUNT_NONE);
    if (j.fd >= 0) {
        if (view.counted)
            view.count = j.count_before + 1;
        view.stack[view.depth++] = found->journal;
        journal_none(&found->journal);
    }
}

void view_end()
{
    close_stack();
    view = ViewState{};
    view.fd = -1;
}

off_t view_length()
{
    return view.length;
}

ssize_t view_fetch(char *buf, size_t len, off_t offset)
{
    if (offset >= view.length)
        return 0;
    // Compared as offsets: a distance to the end may not fit a size_t.
    if (view.length - offset < static_cast<off_t>(len))
        len = static_cast<size_t>(view.length - offset);
    off_t end = offset + static_cast<off_t>(len);
    ssize_t n = read_at(view.fd, buf, len, offset);
    if (n < 0)
        return -1;
    // All that was asked counts as read, also what a short read found
    // missing: the end of the file is something the reader saw, and a
    // change that cut it there is one to read through.
    note_range(offset, end);
    if (view.depth == 0)
        return n;
    // The old archive may reach past the file's end: what a change cut off
    // is in its journal.
    if (static_cast<size_t>(n) < len)
        memset(buf + n, 0, len - static_cast<size_t>(n));
    for (off_t pos = offset; pos < end;) {
        const JournalStretch *s = nullptr;
        off_t next;
        int k = source_of(pos, &s, &next);
        off_t stop = std::min(next, end);
        if (k >= 0) {
            size_t piece = static_cast<size_t>(stop - pos);
            if (read_at(view.stack[k].fd, buf + (pos - offset), piece, s->at + (pos - s->offset)) !=
                static_cast<ssize_t>(piece))
                return -1;
        } else if (pos >= offset + n) {
            // Neither the file nor a journal holds it.
            return pos - offset;
        }
        pos = stop;
    }
    return static_cast<ssize_t>(len);
}

Look view_look()
{
    if (!view.reader)
        return Look::unchanged;
    view.asked = 0;
    return look_now();
}

bool view_look_due()
{
    if (!view.reader || ++view.asked < ASKS_PER_CLOCK)
        return false;
    view.asked = 0;
    return now_nanoseconds() - view.looked >= LOOK_NANOSECONDS;
}

bool view_settled()
{
    return view.range_count == 0;
}

bool view_reads_from(dev_t device, ino_t inode)
{
    for (int k = 0; k < view.depth; ++k)
        if (view.stack[k].device == device && view.stack[k].inode == inode)
            return true;
    return false;
}
