// The operations that change the archive: quick append (-q), replace (-r),
// delete (-d) and move (-m).
//
// Quick append writes each member straight behind the end of the archive;
// should the run end while a member is half written, the archive is cut
// back to where that member began.
//
// The other three walk the archive once and build its new body in unlinked
// spool files, then copy the spools back behind the magic and truncate
// (archive_rebuild). Where the new members go:
//
//   position     front spool                      moved (-m)   back spool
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

namespace {

// Copies the member just read, unchanged, into a spool.
void copy_member(int archive_fd, int spool)
{
    CopyJob job = {archive_fd, archive_path, spool, spool_name,
                   COPY_SKIP_SOURCE_PAD | COPY_WRITE_DEST_PAD};
    member_put(&job, nullptr);
}

// Writes a fresh member from an open file into dst.
void put_file(int file, const char *operand, int dst, const char *dst_name, const struct stat *st)
{
    CopyJob job = {file, operand, dst, dst_name, COPY_WRITE_DEST_PAD};
    member_put(&job, st);
}

// Whether the member just read is the pending position member.
bool at_position(bool pending)
{
    return pending && name_matches(position_name);
}

int position_missing(int fd)
{
    warnx("%s: archive member not found", position_arg);
    archive_close(fd);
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
        if (ar_options & OPT_VERBOSE)
            printf("q - %s\n", *p);
        archive_rollback_set(fd, end);
        put_file(file, *p, fd, archive_path, &st);
        archive_rollback_set(-1, 0);
        close(file);
        end = lseek(fd, 0, SEEK_CUR);
        if (end < 0)
            error(archive_path);
    }
    archive_close(fd);
    return result;
}

int op_replace(char **operands)
{
    bool created = false;
    int fd = archive_open(O_RDWR | O_CREAT, &created);
    int result = 0;
    int spools[2];
    int count = 0;
    int front = -1;
    if (!created)
        front = spools[count++] = spool_create();
    int back = spools[count++] = spool_create();

    if (!created) {
        bool pending = (ar_options & (OPT_AFTER | OPT_BEFORE)) != 0;
        int current = front;
        while (header_read(fd)) {
            const char *operand = *operands != nullptr ? take_operand(operands) : nullptr;
            if (operand != nullptr) {
                struct stat st;
                int file = member_source_open(operand, &st);
                if (file < 0) {
                    result = 1;
                    copy_member(fd, current);
                } else if ((ar_options & OPT_NEWER) && st.st_mtime <= member_header.date) {
                    close(file);
                    copy_member(fd, current);
                } else {
                    if (ar_options & OPT_VERBOSE)
                        printf("r - %s\n", operand);
                    put_file(file, operand, current, spool_name, &st);
                    close(file);
                    member_skip(fd);
                }
            } else if (at_position(pending)) {
                pending = false;
                if (ar_options & OPT_BEFORE)
                    current = back;
                copy_member(fd, current);
                if (ar_options & OPT_AFTER)
                    current = back;
            } else {
                copy_member(fd, current);
            }
        }
        if (pending)
            return position_missing(fd);
    }

    int added_to = (ar_options & (OPT_AFTER | OPT_BEFORE)) && !created ? front : back;
    for (char **p = operands; *p != nullptr; ++p) {
        if (ar_options & OPT_VERBOSE)
            printf("a - %s\n", *p);
        struct stat st;
        int file = member_source_open(*p, &st);
        if (file < 0) {
            result = 1;
            continue;
        }
        put_file(file, *p, added_to, spool_name, &st);
        close(file);
    }

    archive_rebuild(fd, spools, count);
    for (int i = 0; i < count; ++i)
        close(spools[i]);
    archive_close(fd);
    return result;
}

int op_delete(char **operands)
{
    int fd = archive_open(O_RDWR, nullptr);
    int spool = spool_create();
    while (header_read(fd)) {
        const char *operand = *operands != nullptr ? take_operand(operands) : nullptr;
        if (operand != nullptr) {
            if (ar_options & OPT_VERBOSE)
                printf("d - %s\n", operand);
            member_skip(fd);
        } else {
            copy_member(fd, spool);
        }
    }
    archive_rebuild(fd, &spool, 1);
    close(spool);
    archive_close(fd);
    if (*operands != nullptr) {
        report_missing(operands);
        return 1;
    }
    return 0;
}

int op_move(char **operands)
{
    int fd = archive_open(O_RDWR, nullptr);
    bool pending = (ar_options & (OPT_AFTER | OPT_BEFORE)) != 0;
    int spools[3];
    for (int &s : spools)
        s = spool_create();
    const int front = spools[0], moved = spools[1], back = spools[2];
    int current = front;
    while (header_read(fd)) {
        const char *operand = *operands != nullptr ? take_operand(operands) : nullptr;
        if (operand != nullptr) {
            if (ar_options & OPT_VERBOSE)
                printf("m - %s\n", operand);
            copy_member(fd, moved);
        } else if (at_position(pending)) {
            pending = false;
            if (ar_options & OPT_BEFORE)
                current = back;
            copy_member(fd, current);
            if (ar_options & OPT_AFTER)
                current = back;
        } else {
            copy_member(fd, current);
        }
    }
    if (pending)
        return position_missing(fd);
    archive_rebuild(fd, spools, 3);
    for (int s : spools)
        close(s);
    archive_close(fd);
    if (*operands != nullptr) {
        report_missing(operands);
        return 1;
    }
    return 0;
}
