// The view of the archive.
//
// The window. Headers, long names, pad bytes and the data of small members
// are served from a read-ahead window. A read that misses it refills it at
// the offset asked for, 512 bytes at first. The refill doubles (up to the
// window's size) after a window that served many reads, as one does among
// small members; after one that served a read or two it is 512 bytes again,
// and after one that served none, as when each header is followed by large
// data, it is just enough for a header and a long name of usual length,
// since a page-cache copy costs by the byte. So an archive of large members
// costs one small read per header, and one of small members one read per
// window.
//
// The old archive. A reader takes no lock, and a writer changes the archive
// in place while it reads. Every change that overwrites bytes first names a
// journal holding their old values, and only then marks the archive and
// writes it (ar/change.cc); an append writes only behind the old end. So a
// reader serves the old archive from sources that stay put: the saved
// stretches of the journals it holds (open, so their removal changes
// nothing; the oldest wins: its bytes are the oldest), the archive's own
// bytes elsewhere, and nothing past the old length.
//
// Seeing a change. The reader keeps the archive's stamp (change time and
// length) from its last look, and the stretches of the archive it has read
// since. At each look (view_check) an unchanged stamp means nothing wrote
// the archive. Otherwise a journal beside the name whose change began from
// the stamp the reader last saw (or from the stamp the journal before it
// left when it ended) covers everything that change writes: the reader
// takes it on, and starts its walk again through it only if something it
// read since the last look lies in the journal's stretches. A change that
// came and went between two looks leaves no journal to read through: the
// walk starts afresh, or, where something it read already left the process,
// the run fails. Writers make sure their first write moves the change time
// (ar/change.cc), so a coarse clock cannot hide a change.
#include "ar/view.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "ar/failure.h"
#include "ar/options.h"

namespace {

constexpr size_t WINDOW_SIZE = 1 << 20;
constexpr size_t WINDOW_START = 512;
constexpr size_t WINDOW_HEADER = 128;
// A window that served this many reads was worth its size.
constexpr int WINDOW_WELL_USED = 4;
alignas(64) char window[WINDOW_SIZE];
off_t window_at = 0;
size_t window_length = 0;
size_t window_ahead = WINDOW_START;
int window_hits = 0;  // reads served by the window since its refill
bool window_valid = false;

// A stretch of the archive's own bytes read since the last look.
struct Range {
    off_t from;
    off_t to;
    bool final;  // it left the process for good
};
constexpr int RANGES_MAX = 256;
// Journals a reader reads through at most; a further change restarts.
constexpr int STACK_MAX = 8;
// Restarts of one walk before it gives up.
constexpr int RESTARTS_MAX = 8;
// A reader looks at the archive at least this often while it reads (a
// change in place takes longer than this, with its five syncs, so it cannot
// come and go unseen between two looks of a reader that is running), and
// asks the clock every so many reads for whether it is time.
constexpr int64_t LOOK_NANOSECONDS = 100000;
constexpr int READS_PER_CLOCK = 16;

struct ViewState {
    int fd;
    bool reader;
    const char *journal_path;
    off_t length;
    uid_t owner;
    Journal stack[STACK_MAX];  // oldest first
    int depth;
    bool append;       // an append is under way behind length
    FileStamp seen;
    Range ranges[RANGES_MAX];
    int range_count;
    bool delivered;
    int restarts;
    bool kept;
    int reads;            // reads of the archive since the clock was asked
    int64_t looked;       // when the archive was looked at last
    sigjmp_buf *restart;
    void (*discard)();
};
ViewState view = {};

void window_drop()
{
    window_valid = false;
    window_length = 0;
    window_ahead = WINDOW_START;
    window_hits = 0;
}

void check_before_report(void *)
{
    view_check();
}

int64_t now_nanoseconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A reader's look when it is time for one.
void look_when_due(bool ask_now)
{
    if (!view.reader || (!ask_now && ++view.reads < READS_PER_CLOCK))
        return;
    view.reads = 0;
    if (now_nanoseconds() - view.looked >= LOOK_NANOSECONDS)
        view_check();
}

ssize_t read_at(int fd, void *buf, size_t len, off_t offset)
{
    ssize_t n;
    do {
        n = pread(fd, buf, len, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

void note_range(off_t from, off_t to, bool final)
{
    if (!view.reader || to <= from)
        return;
    if (view.range_count > 0) {
        Range &last = view.ranges[view.range_count - 1];
        if (last.final == final && from <= last.to && to >= last.from) {
            last.from = std::min(last.from, from);
            last.to = std::max(last.to, to);
            return;
        }
    }
    if (view.range_count == RANGES_MAX)
        view_check();
    view.ranges[view.range_count++] = Range{from, to, final};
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

// Up to len bytes of the old archive at offset, from its sources.
ssize_t fetch(char *buf, size_t len, off_t offset)
{
    if (offset >= view.length)
        return 0;
    len = std::min(len, static_cast<size_t>(view.length - offset));
    look_when_due(false);
    ssize_t n = read_at(view.fd, buf, len, offset);
    if (n < 0)
        return -1;
    note_range(offset, offset + n, false);
    if (view.depth == 0)
        return n;
    // The old archive may reach past the file's end: what a change cut off
    // is in its journal.
    if (static_cast<size_t>(n) < len)
        memset(buf + n, 0, len - static_cast<size_t>(n));
    for (off_t pos = offset; pos < offset + static_cast<off_t>(len);) {
        const JournalStretch *s = nullptr;
        off_t next;
        int k = source_of(pos, &s, &next);
        off_t end = std::min(next, offset + static_cast<off_t>(len));
        if (k >= 0) {
            size_t piece = static_cast<size_t>(end - pos);
            if (read_at(view.stack[k].fd, buf + (pos - offset), piece, s->at + (pos - s->offset)) !=
                static_cast<ssize_t>(piece))
                return -1;
        } else if (pos >= offset + n) {
            // Neither the file nor a journal holds it.
            return pos - offset;
        }
        pos = end;
    }
    return static_cast<ssize_t>(len);
}

// Looks again from scratch, as the open did.
void begin_afresh()
{
    for (int k = 0; k < view.depth; ++k)
        journal_close(&view.stack[k]);
    view.depth = 0;
    Found found;
    recover(view.fd, view.journal_path, Role::reader, &found);
    view.length = found.length;
    view.owner = found.owner;
    view.seen = found.stamp;
    view.append = found.append;
    if (found.journal.fd >= 0)
        view.stack[view.depth++] = found.journal;
}

[[noreturn]] void changed_while_read()
{
    // What was gathered since the last look may hold bytes of no archive.
    if (view.discard != nullptr)
        view.discard();
    fail_message("%s: changed while being read", archive_path);
}

// Starts the walk again: over the same old archive (kept), or afresh.
[[noreturn]] void restart(bool keep)
{
    if (view.restart == nullptr || ++view.restarts > RESTARTS_MAX || (!keep && view.delivered))
        changed_while_read();
    if (!keep)
        begin_afresh();
    view.kept = keep;
    view.range_count = 0;
    window_drop();
    if (view.discard != nullptr)
        view.discard();
    // The look before a fatal report was taken out to run; it is needed again.
    failure_hook_remove(check_before_report, nullptr);
    failure_hook_add(check_before_report, nullptr);
    siglongjmp(*view.restart, 1);
}

bool ranges_meet(const Journal &j, bool final_only)
{
    for (int i = 0; i < view.range_count; ++i) {
        const Range &r = view.ranges[i];
        if ((!final_only || r.final) && journal_covers_any(&j, r.from, r.to - r.from))
            return true;
    }
    return false;
}

bool any_final()
{
    for (int i = 0; i < view.range_count; ++i)
        if (view.ranges[i].final)
            return true;
    return false;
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
    view.append = found->append;
    if (found->journal.fd >= 0) {
        view.stack[view.depth++] = found->journal;
        journal_none(&found->journal);
    }
    window_drop();
    if (view.reader)
        failure_hook_add(check_before_report, nullptr);
}

void view_end()
{
    if (view.reader)
        failure_hook_remove(check_before_report, nullptr);
    for (int k = 0; k < view.depth; ++k)
        journal_close(&view.stack[k]);
    view = ViewState{};
    view.fd = -1;
    window_drop();
}

void view_forget()
{
    window_drop();
}

off_t view_length()
{
    return view.length;
}

ssize_t view_read(void *buf, size_t len, off_t offset)
{
    off_t window_end = window_at + static_cast<off_t>(window_length);
    if (window_valid && offset >= window_at && offset + static_cast<off_t>(len) <= window_end) {
        memcpy(buf, window + (offset - window_at), len);
        ++window_hits;
        return static_cast<ssize_t>(len);
    }
    if (len > WINDOW_SIZE)
        return fetch(static_cast<char *>(buf), len, offset);
    if (!window_valid)
        window_ahead = WINDOW_START;
    else if (window_hits >= WINDOW_WELL_USED)
        window_ahead = std::min(window_ahead * 2, WINDOW_SIZE);
    else if (window_hits == 0)
        window_ahead = WINDOW_HEADER;
    else if (window_hits < 2 || window_ahead < WINDOW_START)
        window_ahead = WINDOW_START;
    window_hits = 0;
    size_t want = std::max(window_ahead, len);
    ssize_t n = fetch(window, want, offset);
    if (n < 0) {
        window_drop();
        return -1;
    }
    window_valid = true;
    window_at = offset;
    window_length = static_cast<size_t>(n);
    size_t got = std::min(len, window_length);
    memcpy(buf, window, got);
    return static_cast<ssize_t>(got);
}

CopyFault view_copy(off_t *offset, int dst, int64_t len, bool final)
{
    // Bytes that leave for good leave behind a look that is not old.
    if (final)
        look_when_due(true);
    int64_t moved = 0;
    off_t end = *offset + len;
    bool short_view = end > view.length;
    if (short_view)
        end = view.length;
    while (*offset < end) {
        const JournalStretch *s = nullptr;
        off_t next = INT64_MAX;
        int k = view.depth > 0 ? source_of(*offset, &s, &next) : -1;
        off_t stop = std::min(next, end);
        CopyFault fault;
        if (k >= 0) {
            off_t at = s->at + (*offset - s->offset);
            fault = copy_data(view.stack[k].fd, &at, dst, nullptr, stop - *offset, &moved);
            *offset += moved;
        } else {
            off_t from = *offset;
            fault = copy_data(view.fd, offset, dst, nullptr, stop - *offset, &moved);
            note_range(from, *offset, final);
        }
        if (fault != CopyFault::none)
            return fault;
    }
    return short_view ? CopyFault::short_source : CopyFault::none;
}

void view_restart_at(sigjmp_buf *where, void (*discard)())
{
    view.restart = where;
    view.discard = discard;
    if (where == nullptr) {
        view.restarts = 0;
        view.delivered = false;
    }
}

void view_delivered()
{
    view.delivered = true;
}

bool view_restart_kept_archive()
{
    return view.kept;
}

void view_check()
{
    if (!view.reader)
        return;
    struct stat st;
    if (fstat(view.fd, &st) != 0)
        error(archive_path);
    view.looked = now_nanoseconds();
    FileStamp now = stamp_of(&st);
    if (same_stamp(now, view.seen)) {
        view.range_count = 0;
        return;
    }
    // Something wrote the archive since the last look.
    char first[MAGIC_SIZE];
    uint64_t value = 0;
    Opening opening = Opening::other;
    if (read_at(view.fd, first, sizeof first, 0) == MAGIC_SIZE)
        opening = opening_of(first, &value);
    Journal j;
    JournalLook look = view.journal_path != nullptr
                           ? journal_look(view.journal_path, view.owner, &j)
                           : JournalLook::none;
    Journal *top = view.depth > 0 ? &view.stack[view.depth - 1] : nullptr;
    if (look == JournalLook::change && top != nullptr && j.device == top->device &&
        j.inode == top->inode) {
        // The change read through is still under way: it writes only
        // where its journal serves the old bytes.
        journal_close(&j);
        view.seen = now;
        view.range_count = 0;
        return;
    }
    if (look == JournalLook::change) {
        FileStamp from = view.seen;
        bool chained = top == nullptr || journal_after(top, &from);
        if (chained && same_stamp(j.before, from) && view.depth < STACK_MAX) {
            // A change that began since the last look, all of whose
            // overwritten bytes its journal keeps.
            view.stack[view.depth++] = j;
            view.seen = now;
            if (ranges_meet(j, true))
                changed_while_read();
            if (ranges_meet(j, false))
                restart(true);
            view.range_count = 0;
            return;
        }
    }
    if (look != JournalLook::none)
        journal_close(&j);
    FileStamp after;
    if (top != nullptr && journal_after(top, &after) && same_stamp(after, now)) {
        // The change read through has ended, and nothing wrote since.
        view.seen = now;
        view.range_count = 0;
        return;
    }
    if (top == nullptr && view.append && opening == Opening::append &&
        value == static_cast<uint64_t>(view.length)) {
        // The append under way writes only behind the old archive.
        view.seen = now;
        view.range_count = 0;
        return;
    }
    // A change came and went, or one keeps no journal: the old archive is
    // gone.
    if (any_final())
        changed_while_read();
    restart(false);
}
