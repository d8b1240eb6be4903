// The operations that only read the archive: list (-t, -tv), print (-p) and
// extract (-x). All three walk the members once from the front; with
// operands the walk stops as soon as the last operand has been served, and
// members that are not selected are passed over without a system call of
// their own (the next header comes through the read-ahead window).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "ar/archive.h"
#include "ar/failure.h"
#include "ar/member_io.h"
#include "ar/operand.h"
#include "ar/ops.h"
#include "ar/options.h"
#include "support/platform.h"

namespace {

// What an operation does with one selected member. Extraction and printing
// leave the archive at the next header themselves; the listing leaves that
// to the walk. Returns false when the member was passed over (extraction
// refused or found the file newer), which does not count for the early stop
// when the last operand has been served.
using MemberAction = bool (*)(Archive *ar, const char *name);

// The walk shared by the three operations; returns 1 when operands are left.
// What out gathered is written out before the report of operands left.
int walk(char **operands, MemberAction action, bool skip_after_action, OutputBuffer *out)
{
    Archive ar;
    archive_open(&ar, O_RDONLY);
    bool select_all = *operands == nullptr;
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
        if (counts && !select_all && *operands == nullptr)
            break;
        if (counts && skip_after_action)
            member_skip(&ar);
    }
    archive_close(&ar);
    if (out != nullptr)
        output_flush(out);
    if (*operands != nullptr) {
        report_missing(operands);
        return 1;
    }
    return 0;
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
    if (!(ar_options & OPT_VERBOSE)) {
        fputs(name, stdout);
        putchar('\n');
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
    size_t name_length = strlen(name);
    if (name_length < sizeof line - static_cast<size_t>(at - line)) {
        memcpy(at, name, name_length);
        at += name_length;
        *at++ = '\n';
        fwrite(line, 1, static_cast<size_t>(at - line), stdout);
    } else {
        fwrite(line, 1, static_cast<size_t>(at - line), stdout);
        fputs(name, stdout);
        putchar('\n');
    }
    return true;
}

// Printed data of small members is gathered and written in large blocks;
// members larger than a page go with the kernel's copy calls, which move
// them without passing through this process.
char print_data[64 * 1024];
constexpr size_t GATHERED_MEMBER_MAX = 4096;
OutputBuffer print_out = {1, "stdout", print_data, 0, sizeof print_data, GATHERED_MEMBER_MAX};

bool print_member(Archive *ar, const char *name)
{
    if (ar_options & OPT_VERBOSE) {
        // The name line goes through standard output's own buffer: the data
        // gathered before it goes first, and the line is out before the
        // data that follows it.
        output_flush(&print_out);
        printf("\n<%s>\n\n", name);
        fflush(stdout);
    }
    CopyJob job = {ar, -1, archive_path, 1, "stdout", COPY_SKIP_SOURCE_PAD, &print_out};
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
    member_skip(ar);
    return false;
}

// Opens the file a member is extracted to, emptied. The file is opened
// before it is emptied, so that one that turns out to be the archive itself
// (under whatever name) is refused while it is still whole. Returns -1 after
// the warning.
int open_output(const Archive *ar, const char *name)
{
    int out = open(name, O_WRONLY | O_CREAT, 0200);
    if (out < 0) {
        warn("%s", name);
        return -1;
    }
    struct stat st;
    if (fstat(out, &st) != 0) {
        warn("%s", name);
        close(out);
        return -1;
    }
    if (st.st_dev == ar->device && st.st_ino == ar->inode) {
        warnx("%s: would overwrite the archive, not extracted", name);
        close(out);
        return -1;
    }
    // Only a regular file has a length to cut; a device or a pipe is written
    // as it is. An empty file is cut too when nothing will be written to it,
    // for the change of its times that the cut makes.
    bool cut = S_ISREG(st.st_mode) && (st.st_size != 0 || member_header.data_size == 0);
    if (cut && ftruncate(out, 0) != 0) {
        warn("%s", name);
        close(out);
        return -1;
    }
    return out;
}

bool extract_member(Archive *ar, const char *name)
{
    const MemberHeader &h = member_header;
    if (name == h.member_name && unsafe_name(name)) {
        warnx("%s: unsafe member name, not extracted", name);
        return refuse(ar);
    }
    if (ar_options & OPT_NEWER) {
        struct stat st;
        if (stat(name, &st) == 0 && st.st_mtime > h.date) {
            member_skip(ar);
            return false;
        }
    }
    int out = open_output(ar, name);
    if (out < 0)
        return refuse(ar);
    if (ar_options & OPT_VERBOSE)
        printf("x - %s\n", name);
    CopyJob job = {ar, -1, archive_path, out, name, COPY_SKIP_SOURCE_PAD, nullptr};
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
    close(out);
    return true;
}

}  // namespace

int op_list(char **operands)
{
    return walk(operands, list_member, true, nullptr);
}

int op_print(char **operands)
{
    before_report(&print_out);
    int result = walk(operands, print_member, false, &print_out);
    before_report(nullptr);
    return result;
}

int op_extract(char **operands)
{
    extract_failed = false;
    int missing = walk(operands, extract_member, false, nullptr);
    return missing != 0 || extract_failed ? 1 : 0;
}
