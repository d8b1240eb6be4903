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
#include "ar/failure.h"
#include "ar/listing.h"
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

bool list_member(Archive *, const char *name)
{
    bool long_form = (ar_options & OPT_VERBOSE) != 0;
    size_t name_length = name == member_header.member_name
                             ? static_cast<size_t>(member_header.name_length)
                             : strlen(name);
    size_t need = LISTING_PREFIX_MAX + name_length + 1;
    if (need <= reader_out.size) {
        if (reader_out.size - reader_out.length < need)
            output_flush(&reader_out);
        reader_out.length += listing_line(reader_out.data + reader_out.length, member_header, name,
                                          name_length, long_form);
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
        if (stat(name, &st) == 0 && st.st_mtime > header_fields(h).date) {
            members_done = member_number + 1;
            member_skip(ar);
            return false;
        }
    }
    int out = open_output(ar, name);
    if (out < 0)
        return refuse(ar);
    if (ar_options & OPT_VERBOSE) {
        output_put(&reader_out, "x - ", 4);
        output_put(&reader_out, name, strlen(name));
        output_put(&reader_out, "\n", 1);
    }
    CopyJob job = {ar, -1, archive_path, out, nullptr, name, COPY_SKIP_SOURCE_PAD, nullptr};
    body_copy(&job, h.data_size);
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
    close(out);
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
