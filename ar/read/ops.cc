// The operations that only read the archive: list (-t, -tv), print (-p) and
// extract (-x). All three walk the members once from the front; with
// operands the walk stops as soon as the last operand has been served, and
// members that are not selected are passed over without a system call of
// their own (the next header comes through the read-ahead window).
//
// A reader takes no lock, so a writer may change the archive while it
// reads. What it reads is the old archive (ar/archive/view.h), and nothing it read
// leaves the process before a look found it to be the old archive's:
// standard output is gathered and written after a look, large member data
// goes out piece by piece, each piece read into memory, looked at and then
// written, and an extracted file is made only after a look. The walk is a
// loop: when a look finds that what was read since the last one may not be
// the old archive's, the walk ends and starts again from the front, over
// the same old archive (now through the journal of the change) or afresh
// where the old archive is gone and nothing has left yet. Members the last
// walk handled for good are passed over, and their output, which reached
// standard output or is kept gathered, is not produced again.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "ar/archive/archive.h"
#include "ar/archive/view.h"
#include "ar/archive/window.h"
#include "ar/base/failure.h"
#include "ar/base/fileio.h"
#include "ar/base/operand.h"
#include "ar/base/options.h"
#include "ar/read/extract_file.h"
#include "ar/read/listing.h"
#include "ar/read/ops.h"
#include "ar/read/output.h"
#include "support/mem.h"

namespace {

// Walks of one operation before it gives up with "changed while being
// read".
constexpr int WALKS_MAX = 9;
// Printed data of members up to a page comes through the read-ahead
// window; members up to the output buffer's size are gathered, larger ones
// go out piece by piece.
constexpr size_t GATHERED_MEMBER_MAX = 4096;
// What is read behind the data of a gathered member for the next header.
constexpr size_t READ_BEHIND_DATA = 512;
// The most members one block of -p writes out in one call.
constexpr int BLOCK_PIECES = 256;
constexpr size_t PIECE_SIZE = 128 * 1024;
// -p of every member reads the archive in blocks of this size from the
// data of a member smaller than a piece (print_block), into the same buffer.
constexpr size_t BLOCK_SIZE = 256 * 1024;
char piece[BLOCK_SIZE];
// Standard output of the reading operations: listings, progress lines,
// printed data.
char output_data[128 * 1024];

struct Walk;

// What an operation does with one selected member; *counts is false when
// the member was passed over (extraction refused or found the file newer),
// which does not count for the early stop when the last operand has been
// served. Extraction and printing leave the archive at the next header
// themselves; the listing leaves that to the walk.
using MemberAction = Look (*)(Walk *w, const char *name, bool *counts);

// A run of members that the walk's step for each would handle alike, taken
// without that step: each lies whole in the read-ahead window, so reading
// it reads nothing from the archive, and what it adds to the output fits
// without writing any out, so no look comes between them. A run stops
// before the first member that needs more (a refill, a write, a fault to
// report, another action), leaving the cursor at its header for the walk,
// and returns how many members it took.
using MemberRun = int64_t (*)(Walk *w);

// One reading operation.
struct ReadOp {
    MemberAction action;
    bool skip_after_action;  // the walk passes the member's data after the action
    bool report_first;       // operands left are reported before the output
    MemberRun all_run;       // runs of members when every member is selected; null: none
};

// One reading operation under way: the archive as this run sees it, the
// output, the operands, and where the walk stands, in plain fields that a
// walk starting again sets again.
struct Walk {
    Archive ar;
    OutputBuffer out;
    const ReadOp *op;
    char **operands;
    bool select_all;
    int64_t member;       // the member read last, counted from 0 in archive order
    int64_t done;         // members from the front handled for good
    int64_t done_output;  // the output they produced
    int64_t ready;        // members handled whose reads wait for a look
    int64_t ready_output;
    bool touched;         // a file or a warning left the process
    bool refused;         // a member was not extracted: the status becomes 1
    bool terminal;        // standard output is a terminal
};

// The look before anything leaves the process. Unchanged: all read so far
// is the old archive's, and the members handled stand for good.
Look walk_look(Walk *w)
{
    Look found = view_look();
    if (found == Look::unchanged) {
        w->done = w->ready;
        w->done_output = w->ready_output;
    }
    return found;
}

// Writes out what was gathered, after its look.
Look walk_flush(Walk *w)
{
    Look found = walk_look(w);
    if (found == Look::unchanged)
        output_write(&w->out);
    return found;
}

// Room for need bytes of output (at most the buffer's size), writing out
// what was gathered first when they do not fit.
Look walk_room(Walk *w, size_t need)
{
    return output_fits(&w->out, need) ? Look::unchanged : walk_flush(w);
}

// Gathers len bytes of output, or for more than the buffer holds writes
// them out behind what was gathered, after the look.
Look walk_put(Walk *w, const void *data, size_t len)
{
    if (len <= w->out.size) {
        Look found = walk_room(w, len);
        if (found == Look::unchanged)
            output_gather(&w->out, data, len);
        return found;
    }
    Look found = walk_flush(w);
    if (found == Look::unchanged)
        output_deliver(&w->out, static_cast<const char *>(data), len);
    return found;
}

// Output of several pieces, in order, stopping at the first look that
// says no.
Look walk_put3(Walk *w, const char *a, const char *b, const char *c)
{
    Look found = walk_put(w, a, strlen(a));
    if (found == Look::unchanged)
        found = walk_put(w, b, strlen(b));
    if (found == Look::unchanged)
        found = walk_put(w, c, strlen(c));
    return found;
}

// Member last (and those before it) has been handled: it stands for good
// once all read for it has been looked at.
void member_handled(Walk *w, int64_t last)
{
    w->ready = last + 1;
    w->ready_output = w->out.produced;
    if (view_settled()) {
        w->done = w->ready;
        w->done_output = w->ready_output;
    }
}

// After a read of the archive that failed or came up short: a look that
// finds a change explains it (the walk then ends with that look);
// unchanged, the caller reports the fault, with errno as the read left it.
Look fault_look(Walk *w)
{
    int saved = errno;
    Look found = walk_look(w);
    errno = saved;
    return found;
}

[[noreturn]] void report_fault(const Archive *ar, bool failed)
{
    if (failed)
        error(ar->path);
    bad_format(ar->path);
}

// Before a fatal report: what was gathered goes out, after its look.
void write_pending(void *context)
{
    Walk *w = static_cast<Walk *>(context);
    // Best effort: the report that follows is what matters.
    w->out.name = nullptr;
    walk_flush(w);
}

[[noreturn]] void changed_while_read(Walk *w)
{
    // What the walk stands by goes out, nothing produced after it.
    failure_pending_output(nullptr, nullptr);
    output_restart(&w->out, w->done_output);
    w->out.name = nullptr;
    output_write(&w->out);
    fail_message("%s: changed while being read", w->ar.path);
}

// Copies n bytes (none where n is not positive) as pieces of known length,
// which for the few bytes of small members is quicker than a call.
inline void copy_short(char *to, const char *from, ssize_t n)
{
    if (n > 16) {
        memcpy(to, from, static_cast<size_t>(n));
    } else if (n >= 8) {
        memcpy(to, from, 8);
        memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        memcpy(to, from, 4);
        memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// The data of a member small enough to be gathered into the output, read
// through the window or straight into the buffer. Data cut short or
// unreadable ends the run, after what there is.
Look gathered_out(Walk *w, size_t count)
{
    Archive *ar = &w->ar;
    OutputBuffer *out = &w->out;
    Look found = walk_room(w, count);
    if (found != Look::unchanged)
        return found;
    char *to = output_room(out);
    ssize_t got;
    if (count <= GATHERED_MEMBER_MAX) {
        const char *from = window_bytes(count, ar->cursor, &got);
        copy_short(to, from, got);
    } else {
        // The bytes behind the data (the next header, small members) come
        // with it where the output has room for them, and go to the window.
        size_t ahead = output_fits(out, count + READ_BEHIND_DATA) ? READ_BEHIND_DATA : 0;
        got = view_fetch(to, count + ahead, ar->cursor);
        if (got > static_cast<ssize_t>(count)) {
            window_fill(to + count, static_cast<size_t>(got) - count,
                        ar->cursor + static_cast<off_t>(count));
            got = static_cast<ssize_t>(count);
        }
    }
    // A short read of a regular file is its end, or a change.
    if (got < static_cast<ssize_t>(count)) {
        found = fault_look(w);
        if (found != Look::unchanged)
            return found;
        if (got > 0)
            output_added(out, static_cast<size_t>(got));
        report_fault(ar, got < 0);
    }
    output_added(out, count);
    ar->cursor += static_cast<off_t>(count);
    return Look::unchanged;
}

// The data of a member in pieces, each read, looked at, then written to
// standard output (to_stdout) or to the file fd.
Look pieces_out(Walk *w, int64_t count, bool to_stdout, int fd, const char *dst_name)
{
    Archive *ar = &w->ar;
    if (to_stdout) {
        Look found = walk_flush(w);
        if (found != Look::unchanged)
            return found;
    }
    for (int64_t left = count; left > 0;) {
        size_t want = left < static_cast<int64_t>(PIECE_SIZE) ? static_cast<size_t>(left)
                                                              : PIECE_SIZE;
        ssize_t got = view_fetch(piece, want, ar->cursor);
        Look found = got > 0 ? walk_look(w) : fault_look(w);
        if (found != Look::unchanged)
            return found;
        if (got <= 0)
            report_fault(ar, got < 0);
        if (to_stdout)
            output_deliver(&w->out, piece, static_cast<size_t>(got));
        else if (!write_all(fd, piece, static_cast<size_t>(got)))
            error(dst_name);
        ar->cursor += got;
        left -= got;
    }
    return Look::unchanged;
}

// The data of a small member for the file fd, taken where the read-ahead
// window holds it and written in one call: no read of its own, and a look
// only where the window had to read the archive for it. Data cut short or
// unreadable ends the run, after what there is.
Look small_to_file(Walk *w, size_t count, int fd, const char *dst_name)
{
    Archive *ar = &w->ar;
    ssize_t got;
    const char *from = window_bytes(count, ar->cursor, &got);
    Look found = got < static_cast<ssize_t>(count) ? fault_look(w)
                 : view_settled()                  ? Look::unchanged
                                                   : walk_look(w);
    if (found != Look::unchanged)
        return found;
    if (got > 0 && !write_all(fd, from, static_cast<size_t>(got)))
        error(dst_name);
    if (got < static_cast<ssize_t>(count))
        report_fault(ar, got < 0);
    ar->cursor += got;
    return Look::unchanged;
}

// Copies the current member's count data bytes at the cursor to standard
// output (to_stdout) or to the file fd, and passes its pad byte. Small
// members for standard output are gathered, small ones for a file come
// from the window; other data goes in pieces.
Look data_out(Walk *w, int64_t count, bool to_stdout, int fd, const char *dst_name)
{
    Archive *ar = &w->ar;
    Look found = to_stdout && count <= static_cast<int64_t>(w->out.size)
                     ? gathered_out(w, static_cast<size_t>(count))
                 : !to_stdout && count <= static_cast<int64_t>(GATHERED_MEMBER_MAX)
                     ? small_to_file(w, static_cast<size_t>(count), fd, dst_name)
                     : pieces_out(w, count, to_stdout, fd, dst_name);
    if (found != Look::unchanged)
        return found;
    // An empty member moves no data, but behind a name area of odd length
    // (other writers make them) its pad byte still follows. It is passed
    // unread; it only has to be there.
    if ((member_header.long_name_len + count) & 1) {
        if (ar->cursor >= ar->length) {
            found = fault_look(w);
            if (found != Look::unchanged)
                return found;
            bad_format(ar->path);
        }
        ar->cursor += 1;
    }
    return Look::unchanged;
}

// Members no operand names, passed over.
int64_t pass_run(Walk *w)
{
    Archive *ar = &w->ar;
    int64_t n = 0;
    while (header_next_held(ar)) {
        if (operand_names_member(w->operands)) {
            ar->cursor = ar->member_start;
            break;
        }
        member_skip(ar);
        ++n;
    }
    return n;
}

// The lines of -t and -tv of every member.
int64_t list_run(Walk *w)
{
    Archive *ar = &w->ar;
    OutputBuffer *out = &w->out;
    bool long_form = (ar_options & OPT_VERBOSE) != 0;
    int64_t n = 0;
    while (header_next_held(ar)) {
        const MemberHeader &h = member_header;
        size_t length = static_cast<size_t>(h.name_length);
        if (!output_fits(out, LISTING_PREFIX_MAX + length + 1)) {
            ar->cursor = ar->member_start;
            break;
        }
        output_added(out, listing_line(output_room(out), h, h.member_name, length, long_form));
        member_skip(ar);
        ++n;
    }
    if (n > 0)
        member_handled(w, w->member + n - 1);
    return n;
}

// The data of every member for -p, of members small enough to be gathered
// from the window.
int64_t print_run(Walk *w)
{
    Archive *ar = &w->ar;
    OutputBuffer *out = &w->out;
    int64_t n = 0;
    while (header_next_held(ar)) {
        const MemberHeader &h = member_header;
        size_t count = static_cast<size_t>(h.data_size);
        off_t end = ar->cursor + h.data_size;
        bool odd = ((h.data_size + h.long_name_len) & 1) != 0;
        const char *from = count <= GATHERED_MEMBER_MAX ? window_held(count, ar->cursor) : nullptr;
        // The pad byte of an odd member must be there, as data_out checks.
        if (from == nullptr || !output_fits(out, count) || (odd && end >= ar->length)) {
            ar->cursor = ar->member_start;
            break;
        }
        copy_short(output_room(out), from, static_cast<ssize_t>(count));
        output_added(out, count);
        ar->cursor = end + (odd ? 1 : 0);
        ++n;
    }
    if (n > 0)
        member_handled(w, w->member + n - 1);
    return n;
}

// -p of every member: the members whose header and data lie whole in the
// got bytes of buf from pos on; the data of each goes into iov from
// *pieces on, *taken counts them. Returns where the first member that does
// not lie whole there begins in buf; member_header is the last one taken.
size_t whole_members_in(const char *buf, size_t got, size_t pos,
                        struct iovec *iov, int *pieces, int64_t *taken)
{
    while (*pieces < BLOCK_PIECES && pos + HEADER_SIZE <= got) {
        MemberHeader h;
        int long_name = header_parse(buf + pos, &h);
        size_t data_at = pos + HEADER_SIZE + static_cast<size_t>(long_name > 0 ? long_name : 0);
        if (long_name < 0 || data_at > got ||
            (long_name > 0 && !header_take_long_name(&h, buf + pos + HEADER_SIZE, long_name)))
            break;
        size_t count = static_cast<size_t>(h.data_size);
        size_t end = data_at + count + (((h.data_size + h.long_name_len) & 1) ? 1 : 0);
        // A member whose pad byte the block holds lies within the archive.
        if (end > got || count > got)
            break;
        member_header = h;
        if (count > 0)
            iov[(*pieces)++] = iovec{const_cast<char *>(buf + data_at), count};
        ++*taken;
        pos = end;
    }
    return pos;
}

// -p of every member, from a member whose data is too large for the window:
// the archive is read in blocks of BLOCK_SIZE from its data on, and the
// data of every member that lies whole in the block goes out in one call
// after the look, the headers between them left out. The next header, where
// the block holds it, goes to the window. *taken counts the members after
// the first. A block that ends inside the first member's data (the archive
// cut short) ends the run as data_out does, after what there is.
Look print_block(Walk *w, int64_t *taken)
{
    Archive *ar = &w->ar;
    const MemberHeader &first = member_header;
    size_t count = static_cast<size_t>(first.data_size);
    size_t need = count + (((first.data_size + first.long_name_len) & 1) ? 1 : 0);
    // What was gathered goes out first, after its look where it needs one.
    Look found = w->out.length == 0 ? Look::unchanged
                 : view_settled()   ? (output_write(&w->out), Look::unchanged)
                                    : walk_flush(w);
    if (found != Look::unchanged)
        return found;
    ssize_t got = view_fetch(piece, BLOCK_SIZE, ar->cursor);
    found = got >= static_cast<ssize_t>(need) ? walk_look(w) : fault_look(w);
    if (found != Look::unchanged)
        return found;
    struct iovec iov[BLOCK_PIECES];
    int pieces = 0;
    if (got > 0)
        iov[pieces++] = iovec{piece, got < static_cast<ssize_t>(count) ? static_cast<size_t>(got) : count};
    if (got < static_cast<ssize_t>(need)) {
        output_deliver_pieces(&w->out, iov, pieces);
        if (got < static_cast<ssize_t>(count))
            report_fault(ar, got < 0);
        bad_format(ar->path);
    }
    size_t pos = whole_members_in(piece, static_cast<size_t>(got), need, iov, &pieces, taken);
    ar->cursor += static_cast<off_t>(pos);
    size_t rest = static_cast<size_t>(got) - pos;
    if (rest > 0)
        window_fill(piece + pos, rest < READ_BEHIND_DATA ? rest : READ_BEHIND_DATA, ar->cursor);
    output_deliver_pieces(&w->out, iov, pieces);
    return Look::unchanged;
}

// The next header for the walk: HeaderRead::member, or end; a header that
// cannot be read is a change the look explains, or the run's end.
Look next_member(Walk *w, bool *end)
{
    HeaderRead got = header_next(&w->ar);
    *end = got == HeaderRead::end;
    if (got == HeaderRead::member || got == HeaderRead::end)
        return Look::unchanged;
    Look found = fault_look(w);
    if (found != Look::unchanged)
        return found;
    output_write(&w->out);
    report_fault(&w->ar, got == HeaderRead::failed);
}

// One walk from the front: unchanged when it reached its end with all it
// read the old archive's, else what the look that ended it found.
Look walk_once(Walk *w)
{
    Archive *ar = &w->ar;
    MemberRun run = w->select_all ? w->op->all_run : pass_run;
    for (w->member = 0;; ++w->member) {
        // Members an earlier walk handled for good take the steps below.
        if (run != nullptr && w->member >= w->done)
            w->member += run(w);
        Look found = view_look_due() ? walk_look(w) : Look::unchanged;
        bool end = false;
        if (found == Look::unchanged)
            found = next_member(w, &end);
        if (found != Look::unchanged)
            return found;
        if (end)
            break;
        const char *name = w->select_all ? member_header.member_name : take_operand(w->operands);
        if (name == nullptr) {
            member_skip(ar);
            continue;
        }
        if (w->member < w->done) {
            // Handled for good by an earlier walk.
            member_skip(ar);
            if (!w->select_all && *w->operands == nullptr)
                break;
            continue;
        }
        bool counts = true;
        found = w->op->action(w, name, &counts);
        if (found != Look::unchanged)
            return found;
        member_handled(w, w->member);
        if (counts && !w->select_all && *w->operands == nullptr)
            break;
        if (counts && w->op->skip_after_action)
            member_skip(ar);
    }
    // The last look: what follows is only the report of operands left.
    return walk_look(w);
}

// Sets the walk up to start again from the front, over the same old
// archive (again) or the archive as it is now (afresh).
void walk_restart(Walk *w, char *const *given, size_t count, bool afresh)
{
    if (afresh) {
        w->member = w->done = w->done_output = 0;
        w->touched = false;
    }
    w->ready = w->done;
    w->ready_output = w->done_output;
    memcpy(w->operands, given, (count + 1) * sizeof(char *));
    operands_forget();
    w->ar.cursor = w->ar.member_start = MAGIC_SIZE;
    w->ar.length = view_length();
    archive_forget_window();
    output_restart(&w->out, w->done_output);
}

// The walks of one operation, until one reaches the end over the old
// archive; the Look table in ar/archive/view.h says what each outcome means.
void walk_until_whole(Walk *w)
{
    // The operands as given, for a walk that starts again.
    size_t count = 0;
    while (w->operands[count] != nullptr)
        ++count;
    char **given = static_cast<char **>(mem_alloc((count + 1) * sizeof(char *)));
    memcpy(given, w->operands, (count + 1) * sizeof(char *));
    for (int walks = 1;; ++walks) {
        Look found = walk_once(w);
        bool left_already = w->touched || w->out.delivered > 0;
        switch (found) {
        case Look::unchanged:
            free(given);
            return;
        case Look::again:
            break;
        case Look::afresh:
            if (left_already)
                changed_while_read(w);
            break;
        case Look::lost:
            changed_while_read(w);
        }
        if (walks == WALKS_MAX)
            changed_while_read(w);
        walk_restart(w, given, count, found == Look::afresh);
    }
}

// The walk shared by the three operations; returns 1 when operands are
// left. What was gathered is written out before the report of operands
// left, or with report_first after it, and then only as far as it can be:
// the failed operation's own report is the one that counts.
int read_operation(const char *archive, char **operands, const ReadOp *op, Walk *w)
{
    w->out = OutputBuffer{1, "stdout", output_data, 0, sizeof output_data, 0, 0};
    w->op = op;
    w->operands = operands;
    w->select_all = *operands == nullptr;
    w->member = w->done = w->done_output = w->ready = w->ready_output = 0;
    w->touched = w->refused = false;
    w->terminal = isatty(1) != 0;
    failure_pending_output(write_pending, w);
    archive_open(&w->ar, archive, O_RDONLY);
    archive_read_in(&w->ar);
    walk_until_whole(w);
    archive_close(&w->ar);
    failure_pending_output(nullptr, nullptr);
    bool missing = *operands != nullptr;
    if (missing && op->report_first) {
        report_missing(operands);
        w->out.name = nullptr;
    }
    output_write(&w->out);
    if (missing && !op->report_first)
        report_missing(operands);
    return missing ? 1 : 0;
}

Look list_member(Walk *w, const char *name, bool *)
{
    bool long_form = (ar_options & OPT_VERBOSE) != 0;
    size_t name_length = name == member_header.member_name
                             ? static_cast<size_t>(member_header.name_length)
                             : strlen(name);
    size_t need = LISTING_PREFIX_MAX + name_length + 1;
    if (need <= w->out.size) {
        Look found = walk_room(w, need);
        if (found == Look::unchanged)
            output_added(&w->out, listing_line(output_room(&w->out), member_header, name,
                                               name_length, long_form));
        return found;
    }
    // An operand longer than the buffer.
    char prefix[LISTING_PREFIX_MAX + 1];
    size_t n = long_form ? listing_prefix(prefix, member_header) : 0;
    prefix[n] = '\0';
    return walk_put3(w, prefix, name, "\n");
}

Look print_member(Walk *w, const char *name, bool *)
{
    if (ar_options & OPT_VERBOSE) {
        Look found = walk_put3(w, "\n<", name, ">\n\n");
        if (found != Look::unchanged)
            return found;
    }
    int64_t size = member_header.data_size;
    if (!w->select_all || (ar_options & OPT_VERBOSE) || size <= static_cast<int64_t>(GATHERED_MEMBER_MAX) ||
        size >= static_cast<int64_t>(PIECE_SIZE))
        return data_out(w, size, true, -1, "stdout");
    // The members behind it that the block holds are handled with it.
    int64_t taken = 0;
    Look found = print_block(w, &taken);
    if (found == Look::unchanged)
        w->member += taken;
    return found;
}

// A name taken from the archive that would write outside the current
// directory: an absolute path or one with a ".." component.
bool unsafe_name(const char *name)
{
    if (name[0] == '/')
        return true;
    for (const char *p = name; *p != '\0';) {
        const char *end = strchr(p, '/');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return true;
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return false;
}

// Refuses a member whose warning has been given; its data is passed over
// and the run's status becomes 1.
Look refuse(Walk *w, bool *counts)
{
    w->refused = true;
    member_skip(&w->ar);
    *counts = false;
    return Look::unchanged;
}

// Writes the file of one member, opened: its data, its mode and with -o
// its times. A look that ends the walk first undoes the file, which the
// walk that starts again makes again.
Look extract_to_file(Walk *w, const char *name, int fd)
{
    const MemberHeader &h = member_header;
    Look found = (ar_options & OPT_VERBOSE) ? walk_put3(w, "x - ", name, "\n") : Look::unchanged;
    if (found == Look::unchanged)
        found = data_out(w, h.data_size, false, fd, name);
    if (found != Look::unchanged) {
        extract_file_undo();
        return found;
    }
    MemberFields f = header_fields(h);
    if (fchmod(fd, f.mode) != 0) {
        warn("chmod: %s", name);
        w->refused = true;
    }
    if (ar_options & OPT_KEEP_TIME) {
        struct timeval times[2] = {{f.date, 0}, {f.date, 0}};
        if (utimes(name, times) != 0) {
            warn("utimes: %s", name);
            w->refused = true;
        }
    }
    extract_file_finish();
    return Look::unchanged;
}

Look extract_member(Walk *w, const char *name, bool *counts)
{
    const MemberHeader &h = member_header;
    // Before this member acts on anything: what was read so far (its
    // header, the member before it) is the old archive's. Where nothing was
    // read since the last look, that look said so already. Signals held
    // back for the files before take effect before the walk goes on from a
    // read or writes out.
    bool read_since = !view_settled();
    if (read_since || w->terminal)
        extract_file_release();
    Look found = w->terminal ? walk_flush(w) : read_since ? walk_look(w) : Look::unchanged;
    if (found != Look::unchanged)
        return found;
    // From here the member may leave traces: files, warnings.
    w->touched = true;
    if (name == h.member_name && unsafe_name(name)) {
        warnx("%s: unsafe member name, not extracted", name);
        return refuse(w, counts);
    }
    if (ar_options & OPT_NEWER) {
        struct stat st;
        if (stat(name, &st) == 0 && st.st_mtime > header_fields(h).date) {
            member_skip(&w->ar);
            *counts = false;
            return Look::unchanged;
        }
    }
    int fd = extract_file_open(&w->ar, name);
    if (fd < 0)
        return refuse(w, counts);
    return extract_to_file(w, name, fd);
}

const ReadOp LIST = {list_member, true, true, list_run};
const ReadOp PRINT = {print_member, false, false, print_run};
const ReadOp PRINT_VERBOSE = {print_member, false, false, nullptr};
const ReadOp EXTRACT = {extract_member, false, true, nullptr};

// The walk of the run, with its archive's path buffers: too large for the
// stack of every host.
Walk walk;

}  // namespace

int op_list(const char *archive, char **operands)
{
    return read_operation(archive, operands, &LIST, &walk);
}

int op_print(const char *archive, char **operands)
{
    return read_operation(archive, operands, (ar_options & OPT_VERBOSE) ? &PRINT_VERBOSE : &PRINT,
                          &walk);
}

int op_extract(const char *archive, char **operands)
{
    int missing = read_operation(archive, operands, &EXTRACT, &walk);
    extract_file_release();
    return missing != 0 || walk.refused ? 1 : 0;
}
