// The operations that only read the archive: list (-t, -tv), print (-p) and
// extract (-x). All three walk the members once from the front; with
// operands the walk stops as soon as the last operand has been served, and
// members that are not selected are passed over without a system call of
// their own (the next header comes through the read-ahead window).
//
// A reader takes no lock, so a writer may change the archive while it
// reads. What it reads is the old archive (ar/view.h); before anything it
// read leaves the process (standard output gathered in reader_out, an
// extracted member) the view looks whether the archive changed, and may
// start the walk again. A walk that starts again produces the same output
// from the same old archive: what was delivered already is held back, and
// members already extracted are passed over.
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "ar/archive.h"
#include "ar/extract_file.h"
#include "ar/failure.h"
#include "ar/member_io.h"
#include "ar/operand.h"
#include "ar/ops.h"
#include "ar/options.h"
#include "ar/view.h"
#include "support/mem.h"
#include "support/platform.h"

namespace {

// Standard output of the reading operations: listings, progress lines,
// printed data.
char reader_data[64 * 1024];
// Printed data of members up to a page is gathered; larger members go with
// the kernel's copy calls, which move them without passing through this
// process.
constexpr size_t GATHERED_MEMBER_MAX = 4096;
OutputBuffer reader_out = {1,       "stdout", reader_data, 0, sizeof reader_data, GATHERED_MEMBER_MAX,
                           view_check, 0, 0};

void discard_gathered()
{
    reader_out.length = 0;
}

// Where the walk stands: the member it reads (counted from 0 in archive
// order), and how many members from the front extraction has finished for
// good (their files written and the archive found unchanged after).
int64_t member_number = 0;
int64_t members_done = 0;
// A walk that starts again over the same old archive passes these over.
int64_t members_passed = 0;

// What an operation does with one selected member. Extraction and printing
// leave the archive at the next header themselves; the listing leaves that
// to the walk. Returns false when the member was passed over (extraction
// refused or found the file newer), which does not count for the early stop
// when the last operand has been served.
using MemberAction = bool (*)(Archive *ar, const char *name);

// The walk shared by the three operations; returns 1 when operands are left.
// What was gathered is written out before the report of operands left, or
// with report_first after it, and then only as far as it can be: the
// failed operation's own report is the one that counts.
int walk(char **operands, MemberAction action, bool skip_after_action, bool report_first)
{
    static Archive ar;
    static sigjmp_buf restart;
    archive_open(&ar, O_RDONLY);
    bool select_all = *operands == nullptr;
    // The operands as given, for a walk that starts again.
    size_t count = 0;
    while (operands[count] != nullptr)
        ++count;
    static char **given;
    given = static_cast<char **>(mem_alloc((count + 1) * sizeof(char *)));
    memcpy(given, operands, (count + 1) * sizeof(char *));
    reader_out.position = reader_out.delivered = 0;
    member_number = members_done = members_passed = 0;
    if (sigsetjmp(restart, 0) != 0) {
        // A member being extracted when the walk started again is put back.
        extract_file_abandon();
        memcpy(operands, given, (count + 1) * sizeof(char *));
        operands_forget();
        ar.cursor = ar.member_start = MAGIC_SIZE;
        ar.length = view_length();
        reader_out.length = 0;
        reader_out.position = 0;
        member_number = 0;
        members_passed = view_restart_kept_archive() ? members_done : 0;
        if (!view_restart_kept_archive())
            reader_out.delivered = 0;
    }
    view_restart_at(&restart, discard_gathered);
    while (header_read(&ar)) {
        const char *name;
        if (select_all) {
            name = member_header.member_name;
        } else {
            name = take_operand(operands);
            if (name == nullptr) {
                member_skip(&ar);
                continue;
            }
        }
        bool counts = action(&ar, name);
        ++member_number;
        if (counts && !select_all && *operands == nullptr)
            break;
        if (counts && skip_after_action)
            member_skip(&ar);
    }
    // The last look: what follows is only the report of operands left.
    view_check();
    members_done = member_number;
    view_restart_at(nullptr, nullptr);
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

// Writes value in decimal, right-aligned in width columns (wider when it
// needs more), as printf's %*d would; returns the end.
char *put_right(char *at, long long value, int width)
{
    char digits[24];
    int n = 0;
    unsigned long long magnitude = value < 0 ? 0 - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        digits[n++] = '-';
    for (int pad = width - n; pad > 0; --pad)
        *at++ = ' ';
    while (n > 0)
        *at++ = digits[--n];
    return at;
}

// The same, left-aligned: %-*d.
char *put_left(char *at, long long value, int width)
{
    char *start = at;
    at = put_right(at, value, 0);
    while (at - start < width)
        *at++ = ' ';
    return at;
}

char *put_two_digits(char *at, int value, char lead)
{
    *at++ = value < 10 ? lead : static_cast<char>('0' + value / 10);
    *at++ = static_cast<char>('0' + value % 10);
    return at;
}

// The member's date as strftime's "%b %e %H:%M %Y" gives it in the C locale;
// nothing when the date has no local time.
char *put_date(char *at, int32_t date)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    time_t t = date;
    struct tm local;
    if (localtime_r(&t, &local) == nullptr)
        return at;
    memcpy(at, months + 3 * local.tm_mon, 3);
    at += 3;
    *at++ = ' ';
    at = put_two_digits(at, local.tm_mday, ' ');
    *at++ = ' ';
    at = put_two_digits(at, local.tm_hour, '0');
    *at++ = ':';
    at = put_two_digits(at, local.tm_min, '0');
    *at++ = ' ';
    return put_right(at, static_cast<long long>(local.tm_year) + 1900, 0);
}

bool list_member(Archive *, const char *name)
{
    size_t name_length = strlen(name);
    if (!(ar_options & OPT_VERBOSE)) {
        if (name_length + 1 <= GATHERED_MEMBER_MAX) {
            char line[GATHERED_MEMBER_MAX];
            memcpy(line, name, name_length);
            line[name_length] = '\n';
            output_put(&reader_out, line, name_length + 1);
        } else {
            output_put(&reader_out, name, name_length);
            output_put(&reader_out, "\n", 1);
        }
        return true;
    }
    // The mode, the ids, the size and the date of the long listing are
    // formatted here rather than by printf: on archives of many members
    // they are most of the listing's time.
    const MemberHeader &h = member_header;
    char line[512];
    char mode[25];
    mode_string(h.mode, mode);
    size_t mode_length = strnlen(mode + 1, sizeof mode - 1);
    char *at = line;
    memcpy(at, mode + 1, mode_length);
    at += mode_length;
    *at++ = ' ';
    at = put_right(at, h.uid, 6);
    *at++ = '/';
    at = put_left(at, h.gid, 6);
    *at++ = ' ';
    at = put_right(at, h.data_size, 8);
    *at++ = ' ';
    at = put_date(at, h.date);
    *at++ = ' ';
    if (name_length < sizeof line - static_cast<size_t>(at - line)) {
        memcpy(at, name, name_length);
        at += name_length;
        *at++ = '\n';
        output_put(&reader_out, line, static_cast<size_t>(at - line));
    } else {
        output_put(&reader_out, line, static_cast<size_t>(at - line));
        output_put(&reader_out, name, name_length);
        output_put(&reader_out, "\n", 1);
    }
    return true;
}

bool print_member(Archive *ar, const char *name)
{
    if (ar_options & OPT_VERBOSE) {
        output_put(&reader_out, "\n<", 2);
        output_put(&reader_out, name, strlen(name));
        output_put(&reader_out, ">\n\n", 3);
    }
    CopyJob job = {ar, -1, archive_path, 1, nullptr, "stdout", COPY_SKIP_SOURCE_PAD, &reader_out};
    body_copy(&job, member_header.data_size);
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
    members_done = member_number + 1;
    member_skip(ar);
    return false;
}

bool extract_member(Archive *ar, const char *name)
{
    const MemberHeader &h = member_header;
    if (member_number < members_passed) {
        // Extracted for good before the walk started again.
        member_skip(ar);
        return true;
    }
    // Before this member acts on anything: what was read so far (its
    // header, the member before it) is the old archive's.
    view_check();
    members_done = member_number;
    // From here the member may leave traces: files, warnings.
    view_delivered();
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
        if (stat(name, &st) == 0 && st.st_mtime > h.date) {
            members_done = member_number + 1;
            member_skip(ar);
            return false;
        }
    }
    int out = extract_file_open(ar, name);
    if (out < 0)
        return refuse(ar);
    if (ar_options & OPT_VERBOSE) {
        output_put(&reader_out, "x - ", 4);
        output_put(&reader_out, name, strlen(name));
        output_put(&reader_out, "\n", 1);
    }
    CopyJob job = {ar, -1, archive_path, out, nullptr, name, COPY_SKIP_SOURCE_PAD, nullptr};
    body_copy(&job, h.data_size);
    if (fchmod(out, h.mode) != 0) {
        warn("chmod: %s", name);
        extract_failed = true;
    }
    if (ar_options & OPT_KEEP_TIME) {
        struct timeval times[2] = {{h.date, 0}, {h.date, 0}};
        if (utimes(name, times) != 0) {
            warn("utimes: %s", name);
            extract_failed = true;
        }
    }
    extract_file_finish();
    return true;
}

int read_operation(char **operands, MemberAction action, bool skip_after_action,
                   bool report_first)
{
    before_report(&reader_out);
    int result = walk(operands, action, skip_after_action, report_first);
    before_report(nullptr);
    return result;
}

}  // namespace

int op_list(char **operands)
{
    return read_operation(operands, list_member, true, true);
}

int op_print(char **operands)
{
    return read_operation(operands, print_member, false, false);
}

int op_extract(char **operands)
{
    extract_failed = false;
    int missing = read_operation(operands, extract_member, false, true);
    return missing != 0 || extract_failed ? 1 : 0;
}
