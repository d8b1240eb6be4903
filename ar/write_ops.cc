// The operations that change the archive: quick append (-q), replace (-r),
// delete (-d) and move (-m).
//
// Quick append writes each member straight behind the end of the archive;
// should the run end while a member is half written, the archive is cut
// back to where that member began. A new archive that replace makes is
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
#include <cstdio>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ar/archive.h"
#include "ar/change.h"
#include "ar/failure.h"
#include "ar/member_io.h"
#include "ar/fileio.h"
#include "ar/operand.h"
#include "ar/ops.h"
#include "ar/options.h"
#include "ar/rebuild.h"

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
        printf("%c - %s\n", letter, operand);
        fflush(stdout);
    }
}

// The undo of a direct write behind the archive's end: the archive is
// truncated to where it ended before, and what it holds then is settled
// (made durable, its journal removed, a new archive named), so that the
// whole members before stay.
struct CutBack {
    Archive *ar;
    off_t length;
};

void cut_back(void *context)
{
    const CutBack *cut = static_cast<const CutBack *>(context);
    if (ftruncate(cut->ar->fd, cut->length) != 0) {
        // Nothing better can be done: the original failure is reported,
        // and the journal, if there is one, puts the archive back.
        return;
    }
    if (archive_try_settle(cut->ar) != 0) {
        // As above; the journal is put back by the fatal report.
    }
}

// Writes a fresh member from an open file operand at the archive's end,
// which is also the descriptor's file position, and returns the new end.
// Should the run end part-way, the archive is cut back to cut_to. An archive
// of odd length (another writer left its last member without the pad byte)
// gets the pad byte first, so that every header starts at an even offset.
off_t append_member(Archive *ar, off_t end, off_t cut_to, int file, const char *operand,
                    const struct stat *st)
{
    static const char pad = '\n';
    archive_change_begin(ar, end, nullptr, 0);
    CutBack cut = {ar, cut_to};
    guard_begin(cut_back, &cut);
    if ((end & 1) != 0) {
        if (!write_all(ar->fd, &pad, 1))
            error(archive_path);
        ++end;
    }
    CopyJob job = {nullptr, file, operand, ar->fd, archive_path, COPY_WRITE_DEST_PAD, nullptr};
    end += member_put(&job, st);
    // A signal that ends the run at guard_end finds the members so far
    // settled, with no journal left behind.
    if (guard_signal_waiting())
        archive_settle(ar);
    guard_end();
    return end;
}

// Opens a file operand that is to be added, after its progress line, which
// comes before a refusal; -1 after the warning.
int open_to_add(const char *operand, struct stat *st)
{
    progress('a', operand);
    return member_source_open(operand, st);
}

// Fills an archive that this run has just made: nothing to keep, so each
// file goes straight in behind the ones before. Returns 1 when an operand
// was refused.
int fill_new_archive(Archive *ar, char **operands)
{
    int result = 0;
    off_t end = MAGIC_SIZE;
    for (char **p = operands; *p != nullptr; ++p) {
        struct stat st;
        int file = open_to_add(*p, &st);
        if (file < 0) {
            result = 1;
            continue;
        }
        end = append_member(ar, end, MAGIC_SIZE, file, *p, &st);
        close(file);
    }
    archive_settle(ar);
    return result;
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

int op_quick(char **operands)
{
    Archive ar;
    archive_open(&ar, O_RDWR | O_CREAT);
    off_t end = lseek(ar.fd, 0, SEEK_END);
    if (end < 0)
        error(archive_path);
    int result = 0;
    for (char **p = operands; *p != nullptr; ++p) {
        struct stat st;
        int file = member_source_open(*p, &st);
        if (file < 0) {
            result = 1;
            continue;
        }
        progress('q', *p);
        end = append_member(&ar, end, end, file, *p, &st);
        close(file);
    }
    archive_settle(&ar);
    archive_close(&ar);
    return result;
}

int op_replace(char **operands)
{
    Archive ar;
    bool created = archive_open(&ar, O_RDWR | O_CREAT);
    Plan front, back;
    plan_init(&front, spool_create());
    if (created) {
        // The spool goes unused, but making it first means that a spool
        // directory that cannot be used fails every replace alike.
        int result = fill_new_archive(&ar, operands);
        archive_close(&ar);
        return result;
    }
    plan_init(&back, spool_create());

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
        } else if ((ar_options & OPT_NEWER) && st.st_mtime <= member_header.date) {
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

int op_delete(char **operands)
{
    Archive ar;
    archive_open(&ar, O_RDWR);
    // Deleting stages no member, but its spool is made all the same, so that
    // a spool directory that cannot be used fails it as it fails the others.
    Plan kept;
    plan_init(&kept, spool_create());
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

int op_move(char **operands)
{
    Archive ar;
    archive_open(&ar, O_RDWR);
    // Moving stages no fresh member either: the three spools stay empty (the
    // rewrite makes its own for the runs that change place), and are made so
    // that an unusable spool directory fails the run before the walk.
    Plan front, moved, back;
    plan_init(&front, spool_create());
    plan_init(&moved, spool_create());
    plan_init(&back, spool_create());
    moved.relocated = true;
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
