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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
#include "support/platform.h"

namespace {

// Walks of one operation before it gives up with "changed while being
// read".
constexpr int WALKS_MAX = 9;
// Printed data of members up to a page comes through the read-ahead
// window; members up to the output buffer's size are gathered, larger ones
// go out piece by piece.
constexpr size_t GATHERED_MEMBER_MAX = 4096;
constexpr size_t PIECE_SIZE = 128 * 1024;
char piece[PIECE_SIZE];

bool walk_look();

// Standard output of the reading operations: listings, progress lines,
// printed data.
char reader_data[128 * 1024];
OutputBuffer reader_out = {1, "stdout", reader_data, 0, sizeof reader_data, walk_look, 0, 0, false};

// Where the walk stands, in plain variables that a walk starting again
// sets again.
struct WalkState {
    int64_t member;       // the member read last, counted from 0 in archive order
    int64_t done;         // members from the front handled for good
    int64_t done_output;  // the output they produced
    int64_t ready;        // members handled whose reads wait for a look
    int64_t ready_output;
    Look stop;            // what a look found that ends this walk; unchanged: none
    bool touched;         // a file or a warning left the process
};
WalkState walk_state;

// The look before anything leaves the process; true when the walk goes
// on. Once a look said no, every look says no until the walk starts again.
bool walk_look()
{
    if (walk_state.stop != Look::unchanged)
        return false;
    Look found = view_look();
    if (found != Look::unchanged) {
        walk_state.stop = found;
        return false;
    }
    walk_state.done = walk_state.ready;
    walk_state.done_output = walk_state.ready_output;
    return true;
}

// Member last (and those before it) has been handled: it stands for good
// once all read for it has been looked at.
void member_handled(int64_t last)
{
    walk_state.ready = last + 1;
    walk_state.ready_output = reader_out.produced;
    if (view_settled()) {
        walk_state.done = walk_state.ready;
        walk_state.done_output = walk_state.ready_output;
    }
}

// After a read of the archive that failed or came up short: true when a
// look finds a change that explains it (the walk then ends); otherwise the
// caller reports the fault, with errno as the read left it.
bool fault_is_change()
{
    int saved = errno;
    bool change = !walk_look();
    errno = saved;
    return change;
}

[[noreturn]] void report_fault(const Archive *ar, bool failed)
{
    if (failed)
        error(ar->path);
    bad_format(ar->path);
}

[[noreturn]] void changed_while_read(const Archive *ar)
{
    // What the walk stands by goes out, nothing produced after it.
    output_restart(&reader_out, walk_state.done_output);
    reader_out.before_write = nullptr;
    reader_out.name = nullptr;
    output_flush(&reader_out);
    fail_message("%s: changed while being read", ar->path);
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

// Copies the current member's count data bytes at the cursor to standard
// output (out) or to the file fd, and passes its pad byte. Small members
// for standard output are gathered; other data goes in pieces, each read,
// looked at, then written. False when a look found a change (the walk
// ends); data cut short or unreadable ends the run, after what there is.
bool data_out(Archive *ar, int64_t count, OutputBuffer *out, int fd, const char *dst_name)
{
    if (out != nullptr && count <= static_cast<int64_t>(out->size)) {
        // Gathered: small members through the window, larger ones read
        // straight into the gathered output.
        size_t want = static_cast<size_t>(count);
        if (out->size - out->length < want && !output_flush(out))
            return false;
        if (out->halted)
            return false;
        char *to = out->data + out->length;
        ssize_t got;
        if (want <= GATHERED_MEMBER_MAX) {
            const char *from = window_bytes(want, ar->cursor, &got);
            copy_short(to, from, got);
        } else {
            got = view_fetch(to, want, ar->cursor);
        }
        // A short read of a regular file is its end, or a change.
        if (got < static_cast<ssize_t>(want)) {
            if (fault_is_change())
                return false;
            if (got > 0) {
                out->length += static_cast<size_t>(got);
                out->produced += got;
            }
            report_fault(ar, got < 0);
        }
        out->length += want;
        out->produced += count;
        ar->cursor += count;
    } else {
        if (out != nullptr && !output_flush(out))
            return false;
        for (int64_t left = count; left > 0;) {
            size_t want = left < static_cast<int64_t>(PIECE_SIZE) ? static_cast<size_t>(left)
                                                                  : PIECE_SIZE;
            ssize_t got = view_fetch(piece, want, ar->cursor);
            if (got <= 0 && fault_is_change())
                return false;
            if (got > 0 && !walk_look())
                return false;
            if (got > 0 && out != nullptr)
                output_deliver(out, piece, static_cast<size_t>(got));
            else if (got > 0 && !write_all(fd, piece, static_cast<size_t>(got)))
                error(dst_name);
            if (got <= 0)
                report_fault(ar, got < 0);
            ar->cursor += got;
            left -= got;
        }
    }
    // An empty member moves no data, but behind a name area of odd length
    // (other writers make them) its pad byte still follows. It is passed
    // unread; it only has to be there.
    if ((member_header.long_name_len + count) & 1) {
        if (ar->cursor >= ar->length) {
            if (fault_is_change())
                return false;
            bad_format(ar->path);
        }
        ar->cursor += 1;
    }
    return true;
}

// What an operation does with one selected member. Extraction and printing
// leave the archive at the next header themselves; the listing leaves that
// to the walk. Returns false when the member was passed over (extraction
// refused or found the file newer), which does not count for the early stop
// when the last operand has been served.
using MemberAction = bool (*)(Archive *ar, const char *name);

// A run of members that the walk's step for each would handle alike, taken
// without that step: each lies whole in the read-ahead window, so reading
// it reads nothing from the archive, and what it adds to the output fits
// without a flush, so no look comes between them. A run stops before the
// first member that needs more (a refill, a flush, a fault to report,
// another action), leaving the cursor at its header for the walk, and
// returns how many members it took.
using MemberRun = int64_t (*)(Archive *ar, char **operands);

// Members no operand names, passed over.
int64_t pass_run(Archive *ar, char **operands)
{
    int64_t n = 0;
    while (header_next_held(ar)) {
        if (operand_names_member(operands)) {
            ar->cursor = ar->member_start;
            break;
        }
        member_skip(ar);
        ++n;
    }
    return n;
}

// The lines of -t and -tv of every member.
int64_t list_run(Archive *ar, char **)
{
    bool long_form = (ar_options & OPT_VERBOSE) != 0;
    OutputBuffer *out = &reader_out;
    int64_t n = 0;
    while (!out->halted && header_next_held(ar)) {
        const MemberHeader &h = member_header;
        size_t length = static_cast<size_t>(h.name_length);
        if (out->size - out->length < LISTING_PREFIX_MAX + length + 1) {
            ar->cursor = ar->member_start;
            break;
        }
        output_added(out, listing_line(out->data + out->length, h, h.member_name, length,
                                       long_form));
        member_skip(ar);
        ++n;
    }
    if (n > 0)
        member_handled(walk_state.member + n - 1);
    return n;
}

// The data of every member for -p, of members small enough to be gathered
// from the window.
int64_t print_run(Archive *ar, char **)
{
    OutputBuffer *out = &reader_out;
    int64_t n = 0;
    while (!out->halted && header_next_held(ar)) {
        const MemberHeader &h = member_header;
        size_t count = static_cast<size_t>(h.data_size);
        off_t end = ar->cursor + h.data_size;
        bool odd = ((h.data_size + h.long_name_len) & 1) != 0;
        const char *from = count <= GATHERED_MEMBER_MAX ? window_held(count, ar->cursor) : nullptr;
        // The pad byte of an odd member must be there, as data_out checks.
        if (from == nullptr || out->size - out->length < count || (odd && end >= ar->length)) {
            ar->cursor = ar->member_start;
            break;
        }
        copy_short(out->data + out->length, from, static_cast<ssize_t>(count));
        output_added(out, count);
        ar->cursor = end + (odd ? 1 : 0);
        ++n;
    }
    if (n > 0)
        member_handled(walk_state.member + n - 1);
    return n;
}

// One walk from the front; false when a look ended it (walk_state.stop
// says why), true when it reached its end unchanged.
bool walk_once(Archive *ar, char **operands, bool select_all, MemberAction action,
               bool skip_after_action, MemberRun run)
{
    for (walk_state.member = 0;; ++walk_state.member) {
        // Members an earlier walk handled for good take the steps below.
        if (run != nullptr && walk_state.member >= walk_state.done)
            walk_state.member += run(ar, operands);
        HeaderRead got = header_next(ar);
        if (got == HeaderRead::end)
            break;
        if (got != HeaderRead::member) {
            if (fault_is_change())
                return false;
            output_flush(&reader_out);
            report_fault(ar, got == HeaderRead::failed);
        }
        const char *name = select_all ? member_header.member_name : take_operand(operands);
        if (name == nullptr) {
            member_skip(ar);
            continue;
        }
        if (walk_state.member < walk_state.done) {
            // Handled for good by an earlier walk.
            member_skip(ar);
            if (!select_all && *operands == nullptr)
                break;
            continue;
        }
        bool counts = action(ar, name);
        if (walk_state.stop != Look::unchanged)
            return false;
        member_handled(walk_state.member);
        if (counts && !select_all && *operands == nullptr)
            break;
        if (counts && skip_after_action)
            member_skip(ar);
    }
    // The last look: what follows is only the report of operands left.
    return walk_look();
}

// The walk shared by the three operations; returns 1 when operands are left.
// What was gathered is written out before the report of operands left, or
// with report_first after it, and then only as far as it can be: the
// failed operation's own report is the one that counts.
int walk(const char *archive, char **operands, MemberAction action, bool skip_after_action,
         bool report_first, MemberRun all_run)
{
    static Archive ar;
    archive_open(&ar, archive, O_RDONLY);
    bool select_all = *operands == nullptr;
    // The operands as given, for a walk that starts again.
    size_t count = 0;
    while (operands[count] != nullptr)
        ++count;
    char **given = static_cast<char **>(mem_alloc((count + 1) * sizeof(char *)));
    memcpy(given, operands, (count + 1) * sizeof(char *));
    walk_state = WalkState{};
    reader_out.length = 0;
    reader_out.produced = reader_out.delivered = 0;
    reader_out.halted = false;
    MemberRun run = select_all ? all_run : pass_run;
    for (int walks = 1; !walk_once(&ar, operands, select_all, action, skip_after_action, run);
         ++walks) {
        Look stop = walk_state.stop;
        bool left_already = walk_state.touched || reader_out.delivered > 0;
        if (walks == WALKS_MAX || stop == Look::lost || (stop == Look::afresh && left_already))
            changed_while_read(&ar);
        if (stop == Look::afresh)
            walk_state = WalkState{};
        walk_state.stop = Look::unchanged;
        walk_state.ready = walk_state.done;
        walk_state.ready_output = walk_state.done_output;
        memcpy(operands, given, (count + 1) * sizeof(char *));
        operands_forget();
        ar.cursor = ar.member_start = MAGIC_SIZE;
        ar.length = view_length();
        archive_forget_window();
        output_restart(&reader_out, walk_state.done_output);
    }
    free(given);
    archive_close(&ar);
    bool missing = *operands != nullptr;
    if (missing && report_first) {
        report_missing(operands);
        reader_out.name = nullptr;
    }
    output_flush(&reader_out);
    reader_out.name = "stdout";
    if (missing && !report_first)
        report_missing(operands);
    return missing ? 1 : 0;
}

bool list_member(Archive *, const char *name)
{
    bool long_form = (ar_options & OPT_VERBOSE) != 0;
    size_t name_length = name == member_header.member_name
                             ? static_cast<size_t>(member_header.name_length)
                             : strlen(name);
    size_t need = LISTING_PREFIX_MAX + name_length + 1;
    if (need <= reader_out.size) {
        char *at = output_room(&reader_out, need);
        if (at != nullptr)
            output_added(&reader_out, listing_line(at, member_header, name, name_length, long_form));
        return true;
    }
    // An operand longer than the buffer.
    char prefix[LISTING_PREFIX_MAX];
    if (long_form)
        output_put(&reader_out, prefix, listing_prefix(prefix, member_header));
    output_put(&reader_out, name, name_length);
    output_put(&reader_out, "\n", 1);
    return true;
}

bool print_member(Archive *ar, const char *name)
{
    if (ar_options & OPT_VERBOSE) {
        output_put(&reader_out, "\n<", 2);
        output_put(&reader_out, name, strlen(name));
        output_put(&reader_out, ">\n\n", 3);
    }
    data_out(ar, member_header.data_size, &reader_out, -1, "stdout");
    return true;
}

bool extract_failed = false;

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
bool refuse(Archive *ar)
{
    extract_failed = true;
    member_skip(ar);
    return false;
}

// Makes the file of one member and writes it: emptied, its data, its mode
// and with -o its times. False when it could not be made (warned).
bool extract_to_file(Archive *ar, const char *name)
{
    const MemberHeader &h = member_header;
    int out = extract_file_open(ar, name);
    if (out < 0)
        return false;
    if (ar_options & OPT_VERBOSE) {
        output_put(&reader_out, "x - ", 4);
        output_put(&reader_out, name, strlen(name));
        output_put(&reader_out, "\n", 1);
    }
    if (!data_out(ar, h.data_size, nullptr, out, name)) {
        // A change: the file is put back as it was, and the walk starts
        // again and makes it again.
        extract_file_undo();
        return true;
    }
    MemberFields f = header_fields(h);
    if (fchmod(out, f.mode) != 0) {
        warn("chmod: %s", name);
        extract_failed = true;
    }
    if (ar_options & OPT_KEEP_TIME) {
        struct timeval times[2] = {{f.date, 0}, {f.date, 0}};
        if (utimes(name, times) != 0) {
            warn("utimes: %s", name);
            extract_failed = true;
        }
    }
    extract_file_finish();
    return true;
}

bool extract_member(Archive *ar, const char *name)
{
    const MemberHeader &h = member_header;
    // Before this member acts on anything: what was read so far (its
    // header, the member before it) is the old archive's.
    if (!walk_look())
        return true;
    // From here the member may leave traces: files, warnings.
    walk_state.touched = true;
    static int terminal = -1;
    if (terminal < 0)
        terminal = isatty(1) ? 1 : 0;
    if (terminal == 1)
        output_flush(&reader_out);
    if (name == h.member_name && unsafe_name(name)) {
        warnx("%s: unsafe member name, not extracted", name);
        return refuse(ar);
    }
    if (ar_options & OPT_NEWER) {
        struct stat st;
        if (stat(name, &st) == 0 && st.st_mtime > header_fields(h).date) {
            member_skip(ar);
            return false;
        }
    }
    if (!extract_to_file(ar, name))
        return refuse(ar);
    return true;
}

// all_run, where not null, takes runs of members when every member is
// selected.
int read_operation(const char *archive, char **operands, MemberAction action,
                   bool skip_after_action, bool report_first, MemberRun all_run)
{
    before_report(&reader_out);
    int result = walk(archive, operands, action, skip_after_action, report_first, all_run);
    before_report(nullptr);
    return result;
}

}  // namespace

int op_list(const char *archive, char **operands)
{
    return read_operation(archive, operands, list_member, true, true, list_run);
}

int op_print(const char *archive, char **operands)
{
    return read_operation(archive, operands, print_member, false, false,
                          (ar_options & OPT_VERBOSE) ? nullptr : print_run);
}

int op_extract(const char *archive, char **operands)
{
    extract_failed = false;
    int missing = read_operation(archive, operands, extract_member, false, true, nullptr);
    return missing != 0 || extract_failed ? 1 : 0;
}
