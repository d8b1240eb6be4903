// The operations that change the archive: quick append (-q), replace (-r),
// delete (-d) and move (-m).
//
// Quick append writes each member straight behind the end of the archive,
// within one append (ar/write/change.cc): should a step fail, the archive is cut
// back to where the member being written began and the members before it
// stay; should the run be killed or the machine stop, the next run cuts it
// back to where the append began. A new archive that replace makes is
// filled the same way, and cut back to its magic.
//
// The other three walk the archive once and record its new body as plans
// (rebuild.h), which archive_apply then writes over the old body. Where the
// new members go:
//
//   position     front part                       moved (-m)   back part
//   none         every member not moved/added     moved        added files (-r)
//   -b/-i P      members before P, added files    moved        P and the rest
//   -a P         members up to P, added files     moved        the rest
//
// A position member that is not found leaves the archive as it was.
#include <cerrno>
#include <cstdio>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ar/archive/archive.h"
#include "ar/base/failure.h"
#include "ar/base/fileio.h"
#include "ar/base/guard.h"
#include "ar/base/spool.h"
#include "ar/base/operand.h"
#include "ar/base/options.h"
#include "ar/safety/undo.h"
#include "ar/write/change.h"
#include "ar/write/member_io.h"
#include "ar/write/ops.h"
#include "ar/write/rebuild.h"

namespace {

// The walk's destination for members that are neither moved nor replaced:
// the front part until the position member, the back part after it.
struct Placement {
    bool pending;  // the position member has not been met yet
    Plan *current;
    Plan *back;
};

Placement placement_start(Plan *front, Plan *back)
{
    return Placement{(ar_options & (OPT_AFTER | OPT_BEFORE)) != 0, front, back};
}

// Keeps the member just read in the current part, switching to the back
// part at the position member (before it under -b/-i, after it under -a).
void place_member(Placement *p, Archive *ar)
{
    bool at_position = p->pending && name_matches(position_name);
    if (at_position) {
        p->pending = false;
        if (ar_options & OPT_BEFORE)
            p->current = p->back;
    }
    plan_keep_member(p->current, ar);
    if (at_position && (ar_options & OPT_AFTER))
        p->current = p->back;
}

// A progress line goes out at once, so that it keeps its place among the
// warnings on standard error.
void progress(char letter, const char *operand)
{
    if (ar_options & OPT_VERBOSE) {
        // After the members before it are written, as a failure would tell.
        gather_flush();
        printf("%c - %s\n", letter, operand);
        if (fflush(stdout) != 0 && stdout_failure == 0)
            stdout_failure = errno;
    }
}

// One operand to be appended: open, or refused with the reason.
struct Source {
    int fd;
    struct stat st;
    int why;
};

// Opens an operand to be appended. Within a change, where signals are held
// back, only a regular file is opened (its open cannot wait); any other
// file first ends the change, so that its open may wait and be interrupted
// with the archive whole.
Source open_source(Archive *ar, const char *operand)
{
    Source s;
    s.fd = member_source_try(operand, &s.st, &s.why, change_under_way());
    if (s.fd == -2) {
        gather_flush();
        change_commit(ar);
        s.fd = member_source_try(operand, &s.st, &s.why, false);
    }
    return s;
}

// The undo of the members written behind the archive's end: the archive is
// cut back to keep, so that the whole members before stay.
struct AppendUndo {
    Archive *ar;
    off_t keep;
};

bool append_undo(void *context)
{
    const AppendUndo *a = static_cast<const AppendUndo *>(context);
    return undo_cut_back(a->ar->fd, gather_settle(a->keep));
}

// Writes a fresh member from an open file operand at the archive's end,
// within the append's change. Should the run fail part-way, *undo cuts the
// archive back to keep (the end before it, when keep is 0). An archive of
// odd length (another writer left its last member without the pad byte)
// gets the pad byte first, so that every header starts at an even offset.
void append_member(Archive *ar, const char *operand, const Source &source, off_t keep,
                   AppendUndo *undo)
{
    static const char pad = '\n';
    change_begin(ar, ar->length + HEADER_SIZE + source.st.st_size, nullptr, 0);
    *undo = AppendUndo{ar, keep != 0 ? keep : ar->length};
    change_own_undo(Undo{append_undo, undo});
    off_t end = ar->length;
    if ((end & 1) != 0) {
        if (!pwrite_all(ar->fd, &pad, 1, end))
            error(ar->path);
        ++end;
    }
    CopyJob job = {ar->path, source.fd, operand, ar->fd, &end, ar->path,
                   COPY_WRITE_DEST_PAD | COPY_GATHER_DEST};
    writeback_pace(ar->fd);
    member_put(&job, &source.st);
    ar->length = end;
    if (keep == 0)
        undo->keep = end;
    // A signal held back takes effect once the members so far are
    // committed, with no mark left behind.
    if (guard_signal_pending()) {
        gather_flush();
        writeback_pace(-1);
        change_commit(ar);
    }
}

// Appends every operand, in order: -q (quick: the progress line behind a
// successful open) or the files of a new archive that -r makes (the
// progress line before the open's report; a failure cuts the archive back
// to its magic). first, when given, is the first operand already opened.
// Returns 1 when an operand was refused.
int append_all(Archive *ar, char **operands, bool quick, const Source *first)
{
    int result = 0;
    AppendUndo undo = {ar, 0};
    for (char **p = operands; *p != nullptr; ++p) {
        Source s = p == operands && first != nullptr ? *first : open_source(ar, *p);
        if (!quick)
            progress('a', *p);
        if (s.fd < 0) {
            gather_flush();
            member_source_refused(*p, s.why);
            result = 1;
            continue;
        }
        if (quick)
            progress('q', *p);
        append_member(ar, *p, s, quick ? 0 : MAGIC_SIZE, &undo);
        close(s.fd);
    }
    gather_flush();
    writeback_pace(-1);
    change_commit(ar);
    return result;
}

// Opens a file operand that is to be added to an existing archive, after
// its progress line, which comes before a refusal; -1 after the warning.
int open_to_add(const char *operand, struct stat *st)
{
    progress('a', operand);
    return member_source_open(operand, st);
}

// Opens the archive for adding, or makes it. A missing archive is made only
// once the first operand is open, so that an operand whose open waits (a
// FIFO) can be interrupted before anything exists. Returns whether this run
// made it; *first then holds the first operand.
bool open_for_adding(Archive *ar, const char *archive, char **operands, Source *first,
                     bool *have_first)
{
    *have_first = false;
    for (int tries = 0;; ++tries) {
        if (archive_open_existing(ar, archive, O_RDWR))
            return false;
        if (!*have_first) {
            first->fd = member_source_try(*operands, &first->st, &first->why, false);
            *have_first = true;
        }
        if (archive_create(ar))
            return true;
        // Another run made it meanwhile: it is opened now.
        if (tries == 100) {
            errno = EAGAIN;
            error(ar->path);
        }
    }
}

int position_missing(Archive *ar)
{
    warnx("%s: archive member not found", position_arg);
    archive_close(ar);
    return 1;
}

int leftovers(char **operands)
{
    if (*operands == nullptr)
        return 0;
    report_missing(operands);
    return 1;
}

}  // namespace

int op_quick(const char *archive, char **operands)
{
    Archive ar;
    Source first;
    bool have_first = false;
    open_for_adding(&ar, archive, operands, &first, &have_first);
    int result = append_all(&ar, operands, true, have_first ? &first : nullptr);
    archive_close(&ar);
    return result;
}

int op_replace(const char *archive, char **operands)
{
    Archive ar;
    Source first;
    bool have_first = false;
    bool created = open_for_adding(&ar, archive, operands, &first, &have_first);
    Plan front, back;
    plan_init(&front, &ar, spool_create());
    if (created) {
        // The spool goes unused, but making it first means that a spool
        // directory that cannot be used fails every replace alike.
        int result = append_all(&ar, operands, false, &first);
        archive_close(&ar);
        return result;
    }
    // Opened for an archive that another run made meanwhile.
    if (have_first && first.fd >= 0)
        close(first.fd);
    plan_init(&back, &ar, spool_create());
    archive_read_in(&ar);

    int result = 0;
    Placement place = placement_start(&front, &back);
    while (header_read(&ar)) {
        const char *operand = *operands != nullptr ? take_operand(operands) : nullptr;
        if (operand == nullptr) {
            place_member(&place, &ar);
            continue;
        }
        // A member named by an operand is never the position member.
        struct stat st;
        int file = member_source_open(operand, &st);
        if (file < 0) {
            result = 1;
            plan_keep_member(place.current, &ar);
        } else if ((ar_options & OPT_NEWER) && st.st_mtime <= header_fields(member_header).date) {
            close(file);
            plan_keep_member(place.current, &ar);
        } else {
            progress('r', operand);
            plan_put_file(place.current, file, operand, &st);
            close(file);
            member_skip(&ar);
        }
    }
    if (place.pending)
        return position_missing(&ar);

    // Files that name no member are added at the position, or at the end.
    Plan *added = (ar_options & (OPT_AFTER | OPT_BEFORE)) ? &front : &back;
    operands_settle(operands);
    for (char **p = operands; *p != nullptr; ++p) {
        struct stat st;
        int file = open_to_add(*p, &st);
        if (file < 0) {
            result = 1;
            continue;
        }
        plan_put_file(added, file, *p, &st);
        close(file);
    }

    Plan *parts[2] = {&front, &back};
    archive_apply(&ar, parts, 2);
    archive_close(&ar);
    return result;
}

int op_delete(const char *archive, char **operands)
{
    Archive ar;
    archive_open(&ar, archive, O_RDWR);
    // Deleting stages no member, but its spool is made all the same, so that
    // a spool directory that cannot be used fails it as it fails the others.
    Plan kept;
    plan_init(&kept, &ar, spool_create());
    archive_read_in(&ar);
    while (header_read(&ar)) {
        const char *operand = *operands != nullptr ? take_operand(operands) : nullptr;
        if (operand == nullptr) {
            plan_keep_member(&kept, &ar);
            continue;
        }
        progress('d', operand);
        member_skip(&ar);
    }
    Plan *parts[1] = {&kept};
    archive_apply(&ar, parts, 1);
    archive_close(&ar);
    return leftovers(operands);
}

int op_move(const char *archive, char **operands)
{
    Archive ar;
    archive_open(&ar, archive, O_RDWR);
    // Moving stages no fresh member either: the three spools stay empty (the
    // rewrite makes its own for the runs that change place), and are made so
    // that an unusable spool directory fails the run before the walk.
    Plan front, moved, back;
    plan_init(&front, &ar, spool_create());
    plan_init(&moved, &ar, spool_create());
    plan_init(&back, &ar, spool_create());
    moved.relocated = true;
    archive_read_in(&ar);
    Placement place = placement_start(&front, &back);
    while (header_read(&ar)) {
        const char *operand = *operands != nullptr ? take_operand(operands) : nullptr;
        if (operand == nullptr) {
            place_member(&place, &ar);
            continue;
        }
        progress('m', operand);
        plan_keep_member(&moved, &ar);
    }
    if (place.pending)
        return position_missing(&ar);
    Plan *parts[3] = {&front, &moved, &back};
    archive_apply(&ar, parts, 3);
    archive_close(&ar);
    return leftovers(operands);
}
