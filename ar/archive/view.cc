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
// Looks. The reader keeps the archive's stamp (change time and length)
// from its last look, and the stretches of the archive it has read since.
// An unchanged stamp means nothing wrote the archive: writers make the
// first write of a change move the change time, also where the clock has
// whole seconds (ar/write/change.cc). Otherwise a journal beside the name whose
// change began from the stamp the reader last saw (or from the stamp the
// journal before it left when it ended) covers everything that change
// writes: the reader takes it on, and must read again only if something it
// read since the last look lies in the journal's stretches. Appends write
// nothing it reads; that the archive only grew by appends, under way or
// finished, is told by the count of changes in place (ar/safety/count.h),
// which every such change moves before its first write: unmoved since the
// old archive was first seen, no change in place came between. A change
// that came and went between two looks leaves no journal to read through:
// the view then sees the archive as it is now, and the walk must begin
// afresh. The look never jumps: it says what it found, and the walk acts.
#include "ar/archive/view.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "ar/base/failure.h"
#include "ar/base/options.h"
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
    const char *journal_path;
    off_t length;
    uid_t owner;
    Journal stack[STACK_MAX];  // oldest first
    int depth;
    FileStamp seen;
    Range ranges[RANGES_MAX];
    int range_count;
    int asked;       // times the walk asked whether a look is due since the clock was read
    int64_t looked;  // when the archive was looked at last
    int64_t count;   // the archive's count of changes in place, read before
                     // the stamp the old archive was first seen with; -1: none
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

// The journal at the archive's journal name, looked at after the opening.
JournalLook journal_beside(Journal *j)
{
    return view.journal_path != nullptr ? journal_look(view.journal_path, view.owner, j)
                                        : JournalLook::none;
}

// Lets go of a journal that journal_beside found and the look did not keep.
void journal_drop(JournalLook look, Journal *j)
{
    if (look != JournalLook::none && look != JournalLook::unreadable)
        journal_close(j);
}

// Nothing read since is in doubt: the archive as seen now is the last seen.
Look settle(const FileStamp &now)
{
    view.seen = now;
    view.range_count = 0;
    return Look::unchanged;
}

// The archive as it is now, seen anew without writing anything: through the
// journal of a change under way (or of one that stopped: its saved bytes
// are the archive before it), within the old length of an append under
// way, or as it stands. False where no archive can be told.
bool see_afresh()
{
    close_stack();
    view.range_count = 0;
    view.count = change_count_read(view.fd);
    struct stat st;
    if (fstat(view.fd, &st) != 0)
        return false;
    uint64_t value = 0;
    Opening opening = read_opening(&value);
    Journal j;
    JournalLook look = journal_beside(&j);
    view.seen = stamp_of(&st);
    if (look == JournalLook::change &&
        ((opening == Opening::journaled && value == j.nonce) ||
         (opening == Opening::magic && same_stamp(j.before, view.seen)))) {
        view.length = opening == Opening::journaled ? j.old_length : st.st_size;
        view.stack[view.depth++] = j;
        return true;
    }
    journal_drop(look, &j);
    if (opening == Opening::magic) {
        view.length = st.st_size;
        return true;
    }
    // The mark may be younger than the length: an append that began
    // after the fstat began where the one before it ended, past that
    // length. Only appends write this mark, and the file is not cut below
    // where one began until it ends.
    if (opening == Opening::append && value >= MAGIC_SIZE) {
        view.length = static_cast<off_t>(value);
        return true;
    }
    return false;
}

bool count_unmoved()
{
    return view.count >= 0 && change_count_read(view.fd) == view.count;
}

Look look_now()
{
    struct stat st;
    if (fstat(view.fd, &st) != 0)
        return Look::lost;
    view.looked = now_nanoseconds();
    FileStamp now = stamp_of(&st);
    if (same_stamp(now, view.seen))
        return settle(now);
    // Something wrote the archive since the last look.
    uint64_t value = 0;
    Opening opening = read_opening(&value);
    Journal j;
    JournalLook look = journal_beside(&j);
    Journal *top = view.depth > 0 ? &view.stack[view.depth - 1] : nullptr;
    if (look == JournalLook::change && top != nullptr && j.device == top->device &&
        j.inode == top->inode) {
        // The change read through is still under way: it writes only
        // where its journal serves the old bytes.
        journal_close(&j);
        return settle(now);
    }
    if (look == JournalLook::change) {
        FileStamp from = view.seen;
        bool chained = top == nullptr || journal_after(top, &from);
        if (chained && same_stamp(j.before, from)) {
            if (view.depth == STACK_MAX) {
                journal_close(&j);
                return Look::lost;
            }
            // A change that began since the last look, all of whose
            // overwritten bytes its journal keeps.
            view.stack[view.depth++] = j;
            bool met = ranges_meet(j);
            settle(now);
            return met ? Look::again : Look::unchanged;
        }
    }
    journal_drop(look, &j);
    FileStamp after;
    if (top != nullptr && journal_after(top, &after) && same_stamp(after, now))
        return settle(now);  // the change read through has ended, nothing since
    // Appends alone write only behind the old end: one under way from the
    // length read or beyond, or appends that came and went. The count, read
    // last, tells that no change in place began since the old archive was
    // seen. (An append under way may have begun after the fstat, where the
    // one before it ended: its mark's length can be past now.size.)
    bool appended = (opening == Opening::append && value >= static_cast<uint64_t>(view.length)) ||
                    (opening == Opening::magic && look == JournalLook::none &&
                     now.size >= view.length);
    if (top == nullptr && appended && count_unmoved())
        return settle(now);
    // A change came and went, or began from an archive this reader never
    // saw: the old archive is gone.
    return see_afresh() ? Look::afresh : Look::lost;
}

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

void view_begin(int fd, Role role, const char *journal_path, Found *found)
{
    view_end();
    view.fd = fd;
    view.reader = role == Role::reader;
    view.looked = now_nanoseconds();
    view.journal_path = journal_path;
    view.length = found->length;
    view.owner = found->owner;
    view.seen = found->stamp;
    // Read before the stamp, by recovery.
    view.count = view.reader ? found->count : -1;
    if (found->journal.fd >= 0) {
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
