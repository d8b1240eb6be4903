// The operations that change the archive: quick append (-q), replace (-r),
// delete (-d) and move (-m).
//
// Quick append writes each member straight behind the end of the archive;
// should the run end while a member is half written, the archive is cut
// back to where that member began.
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
void place_member(Placement *p, int fd)
{
    bool at_position = p->pending && name_matches(position_name);
    if (at_position) {
        p->pending = false;
        if (ar_options & OPT_BEFORE)
            p->current = p->back;
    }
    plan_keep_member(p->current, fd);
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

// The cut-back of a direct write into the archive: should the run end
// while a member is half written, the archive is first truncated to where
// that member began.
int cut_fd = -1;
off_t cut_length = 0;

void cut_back()
{
    if (ftruncate(cut_fd, cut_length) != 0) {
        // Nothing better can be done: the original failure is reported.
    }
}

void cut_back_arm(int fd, off_t length)
{
    cut_fd = fd;
    cut_length = length;
    archive_on_failure(cut_back);
}

void cut_back_disarm()
{
    archive_on_failure(nullptr);
}

int position_missing(int fd)
{
    warnx("%s: archive member not found", position_arg);
    archive_close(fd);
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
    int fd = archive_open(O_RDWR | O_CREAT, nullptr);
    off_t end = lseek(fd, 0, SEEK_END);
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
        CopyJob job = {file, *p, fd, archive_path, COPY_WRITE_DEST_PAD};
        critical_begin();
        cut_back_arm(fd, end);
        end += member_put(&job, &st);
        cut_back_disarm();
        critical_end();
        close(file);
    }
    archive_close(fd);
    return result;
}

int op_replace(char **operands)
{
    bool created = false;
    int fd = archive_open(O_RDWR | O_CREAT, &created);
    int result = 0;
    Plan front, back;
    Plan *parts[2];
    int count = 0;
    if (!created) {
        plan_init(&front, spool_create());
        parts[count++] = &front;
    }
    // A new archive is filled directly, but its spool is still made, so a
    // spool directory that cannot be used fails the run the same way.
    plan_init(&back, spool_create());
    parts[count++] = &back;

    if (!created) {
        Placement place = placement_start(&front, &back);
        while (header_read(fd)) {
            const char *operand = *operands != nullptr ? take_operand(operands) : nullptr;
            if (operand == nullptr) {
                place_member(&place, fd);
                continue;
            }
            // A member named by an operand is never the position member.
            struct stat st;
            int file = member_source_open(operand, &st);
            if (file < 0) {
                result = 1;
                plan_keep_member(place.current, fd);
            } else if ((ar_options & OPT_NEWER) && st.st_mtime <= member_header.date) {
                close(file);
                plan_keep_member(place.current, fd);
            } else {
                progress('r', operand);
                plan_put_file(place.current, file, operand, &st);
                close(file);
                member_skip(fd);
            }
        }
        if (place.pending)
            return position_missing(fd);
    }

    Plan *added = (ar_options & (OPT_AFTER | OPT_BEFORE)) && !created ? &front : &back;
    operands_settle(operands);
    if (created) {
        // Nothing to keep: the members go straight into the new archive,
        // which is cut back to its magic should the run end part-way.
        critical_begin();
        cut_back_arm(fd, MAGIC_SIZE);
    }
    for (char **p = operands; *p != nullptr; ++p) {
        progress('a', *p);
        struct stat st;
        int file = member_source_open(*p, &st);
        if (file < 0) {
            result = 1;
            continue;
        }
        if (created) {
            CopyJob job = {file, *p, fd, archive_path, COPY_WRITE_DEST_PAD};
            member_put(&job, &st);
        } else {
            plan_put_file(added, file, *p, &st);
        }
        close(file);
    }

    if (created) {
        cut_back_disarm();
        critical_end();
    } else {
        archive_apply(fd, parts, count);
    }
    archive_close(fd);
    return result;
}

int op_delete(char **operands)
{
    int fd = archive_open(O_RDWR, nullptr);
    Plan kept;
    plan_init(&kept, spool_create());
    while (header_read(fd)) {
        const char *operand = *operands != nullptr ? take_operand(operands) : nullptr;
        if (operand == nullptr) {
            plan_keep_member(&kept, fd);
            continue;
        }
        progress('d', operand);
        member_skip(fd);
    }
    Plan *parts[1] = {&kept};
    archive_apply(fd, parts, 1);
    archive_close(fd);
    return leftovers(operands);
}

int op_move(char **operands)
{
    int fd = archive_open(O_RDWR, nullptr);
    Plan front, moved, back;
    plan_init(&front, spool_create());
    plan_init(&moved, spool_create());
    plan_init(&back, spool_create());
    Placement place = placement_start(&front, &back);
    while (header_read(fd)) {
        const char *operand = *operands != nullptr ? take_operand(operands) : nullptr;
        if (operand == nullptr) {
            place_member(&place, fd);
            continue;
        }
        progress('m', operand);
        plan_keep_member(&moved, fd);
    }
    if (place.pending)
        return position_missing(fd);
    Plan *parts[3] = {&front, &moved, &back};
    archive_apply(fd, parts, 3);
    archive_close(fd);
    return leftovers(operands);
}
