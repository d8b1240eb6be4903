// The open archive.
#include "ar/archive.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include "ar/failure.h"
#include "ar/lock.h"
#include "ar/options.h"
#include "ar/recover.h"
#include "ar/view.h"

namespace {

// Links followed from the archive's name to where a new archive is made.
constexpr int LINK_HOPS_MAX = 40;

static_assert(sizeof(off_t) == 8, "archives beyond 2 GiB need 64-bit file offsets");

void reset(Archive *ar)
{
    ar->fd = -1;
    ar->length = 0;
    ar->cursor = ar->member_start = MAGIC_SIZE;
    ar->unnamed = false;
    ar->pending_name[0] = '\0';
    ar->journal_path[0] = '\0';
    ar->journal_dir[0] = '\0';
    journal_none(&ar->journal);
}

void fill(Archive *ar, int fd, const Found &found, bool writer)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        error(archive_path);
    ar->fd = fd;
    ar->length = found.length;
    ar->cursor = ar->member_start = MAGIC_SIZE;
    ar->device = st.st_dev;
    ar->inode = st.st_ino;
    // What a journal of this run's change names; readers make none.
    if (writer)
        identity_of(fd, &st, &ar->identity);
}

const char *journal_of(const Archive *ar)
{
    return ar->journal_path[0] != '\0' ? ar->journal_path : nullptr;
}

}  // namespace

// Where a missing archive is made: where archive_path leads, following
// symbolic links whose targets do not exist yet, so that a link to an
// archive still to be made gets its archive, not a file in its place.
const char *creation_path()
{
    static char where[PATH_MAX];
    if (strlen(archive_path) >= sizeof where)
        return archive_path;
    strcpy(where, archive_path);
    for (int hop = 0; hop < LINK_HOPS_MAX; ++hop) {
        char target[PATH_MAX];
        ssize_t n = readlink(where, target, sizeof target);
        if (n < 0)
            return where;  // not a link (or nothing there): made right here
        if (static_cast<size_t>(n) >= sizeof target)
            return archive_path;
        target[n] = '\0';
        if (target[0] == '/') {
            strcpy(where, target);
            continue;
        }
        char dir[PATH_MAX];
        if (!directory_of(where, dir, sizeof dir) ||
            snprintf(where, sizeof where, "%s/%s", dir, target) >= static_cast<int>(sizeof where))
            return archive_path;
    }
    return archive_path;  // a loop: the open reports it
}

// Where the journal of the archive whose path (for an archive to be made,
// the path it is made at) is given lives, beside the file the name leads
// to; none when that cannot be found. The real path names it the same way
// for every run; where it cannot be had (a directory above the current
// one that this user may not search), the path with its last symbolic
// links followed leads to the same directory.
void find_journal_place(Archive *ar, const char *path, bool exists)
{
    ar->journal_path[0] = '\0';
    char real[PATH_MAX];
    bool resolved;
    errno = 0;
    if (exists) {
        resolved = realpath(path, real) != nullptr;
    } else {
        char dir[PATH_MAX], real_dir[PATH_MAX];
        resolved = directory_of(path, dir, sizeof dir) && realpath(dir, real_dir) != nullptr &&
                   snprintf(real, sizeof real, "%s/%s",
                            strcmp(real_dir, "/") == 0 ? "" : real_dir,
                            base_name(path)) < static_cast<int>(sizeof real);
    }
    if (!resolved) {
        if (errno != EACCES)
            return;
        const char *where = exists ? creation_path() : path;
        if (strlen(where) >= sizeof real)
            return;
        strcpy(real, where);
    }
    if (!directory_of(real, ar->journal_dir, sizeof ar->journal_dir) ||
        !journal_name(real, ar->journal_path, sizeof ar->journal_path))
        ar->journal_path[0] = '\0';
}

bool archive_open_existing(Archive *ar, int flags)
{
    reset(ar);
    bool writer = (flags & O_ACCMODE) != O_RDONLY;
    int fd = open(archive_path, (flags & O_ACCMODE) | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        error(archive_path);
    }
    find_journal_place(ar, archive_path, true);
    // Readers take no lock.
    if (writer)
        lock_wait_or_die(fd, journal_of(ar));
    Role role = writer ? Role::writer : Role::reader;
    Found found;
    recover(fd, journal_of(ar), role, &found);
    view_begin(fd, role, journal_of(ar), &found);
    fill(ar, fd, found, writer);
    if (writer)
        archive_written = true;
    return true;
}

void archive_open(Archive *ar, int flags)
{
    if (archive_open_existing(ar, flags))
        return;
    int saved = errno;
    find_journal_place(ar, creation_path(), false);
    if (journal_of(ar) != nullptr)
        recover_missing(ar->journal_path);
    errno = saved;
    error(archive_path);
}

void archive_adopt(Archive *ar, int fd)
{
    Found found;
    journal_none(&found.journal);
    struct stat st;
    if (fstat(fd, &st) != 0)
        error(archive_path);
    found.opening = Opening::magic;
    found.length = st.st_size;
    found.append = false;
    found.stamp = stamp_of(&st);
    found.owner = st.st_uid;
    view_begin(fd, Role::writer, nullptr, &found);
    fill(ar, fd, found, true);
    archive_written = true;
}

void archive_close(Archive *ar)
{
    view_end();
    close(ar->fd);
    ar->fd = -1;
}

void archive_recover_for_ranlib()
{
    // Where this run may not write the archive, ranlib will say so itself.
    int fd = open(archive_path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    Archive ar;
    reset(&ar);
    find_journal_place(&ar, archive_path, true);
    lock_wait_or_die(fd, journal_of(&ar));
    Found found;
    recover(fd, journal_of(&ar), Role::ranlib, &found);
    journal_close(&found.journal);
    close(fd);
}

ssize_t archive_read(const Archive *, void *buf, size_t len, off_t offset)
{
    return view_read(buf, len, offset);
}

void archive_forget_window()
{
    view_forget();
}

bool directory_of(const char *path, char *dir, size_t size)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        if (size < 2)
            return false;
        strcpy(dir, ".");
        return true;
    }
    size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (len >= size)
        return false;
    memcpy(dir, path, len);
    dir[len] = '\0';
    return true;
}

void warn_creating()
{
    if (!(ar_options & OPT_CREATE_QUIET))
        warnx("creating archive %s", archive_path);
}

int header_read(Archive *ar)
{
    ar->member_start = ar->cursor;
    // Read where the header is kept: its fields are parsed from there.
    char *raw = member_header.raw;
    ssize_t got = archive_read(ar, raw, HEADER_SIZE, ar->cursor);
    if (got == 0)
        return 0;
    if (got < 0)
        error(archive_path);
    if (got < HEADER_SIZE)
        bad_format();
    ar->cursor += HEADER_SIZE;
    int long_name = header_parse(raw, &member_header);
    if (long_name < 0)
        bad_format();
    if (long_name > 0) {
        char name[LONG_NAME_MAX];
        got = archive_read(ar, name, static_cast<size_t>(long_name), ar->cursor);
        if (got < 0)
            error(archive_path);
        if (got < long_name)
            bad_format();
        ar->cursor += long_name;
        if (!header_take_long_name(&member_header, name, long_name))
            bad_format();
    }
    return 1;
}

void member_skip(Archive *ar)
{
    const MemberHeader &h = member_header;
    ar->cursor += static_cast<off_t>(h.data_size) + ((h.data_size + h.long_name_len) & 1);
}

off_t member_skip_checked(Archive *ar, bool *pad_is_newline)
{
    const MemberHeader &h = member_header;
    off_t end = ar->cursor + h.data_size;
    bool odd = ((h.data_size + h.long_name_len) & 1) != 0;
    if (end > ar->length || (odd && end + 1 > ar->length))
        bad_format();
    *pad_is_newline = false;
    if (odd) {
        char pad = 0;
        ssize_t n = archive_read(ar, &pad, 1, end);
        if (n < 0)
            error(archive_path);
        if (n == 0)
            bad_format();
        *pad_is_newline = pad == PAD_BYTE;
    }
    ar->cursor = end + (odd ? 1 : 0);
    return end;
}

