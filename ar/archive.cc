// The open archive and the read-ahead window over it.
//
// The open archive is read with positioned reads at its cursor, so a
// member that is passed over costs no system call at all.
#include "ar/archive.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "ar/change.h"
#include "ar/failure.h"
#include "ar/fileio.h"
#include "ar/lock.h"
#include "ar/options.h"

namespace {

// Links followed from the archive's name to where a new archive is made.
constexpr int LINK_HOPS_MAX = 40;

static_assert(sizeof(off_t) == 8, "archives beyond 2 GiB need 64-bit file offsets");

// A positioned read of up to len bytes; -1 on failure.
ssize_t read_at(int fd, void *buf, size_t len, off_t offset)
{
    ssize_t n;
    do {
        n = pread(fd, buf, len, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The read-ahead window over the open archive. Headers, long names, pad
// bytes and the data of small members are served from it. A read that
// misses it refills it at the offset asked for, 512 bytes at first. The
// refill doubles (up to the window's size) after a window that served many
// reads, as one does among small members; after one that served a read or
// two it is 512 bytes again, and after one that served none, as when each
// header is followed by large data, it is just enough for a header and a
// long name of usual length, since a page-cache copy costs by the byte. So
// an archive of large members costs one small read per header, and one of
// small members one read per window.
constexpr size_t WINDOW_SIZE = 1 << 20;
constexpr size_t WINDOW_START = 512;
constexpr size_t WINDOW_HEADER = 128;
alignas(64) char window[WINDOW_SIZE];
int window_fd = -1;
off_t window_at = 0;
size_t window_length = 0;
size_t window_ahead = WINDOW_START;
int window_hits = 0;  // reads served by the window since its refill
// A window that served this many reads was worth its size.
constexpr int WINDOW_WELL_USED = 4;

void window_drop()
{
    window_fd = -1;
    window_length = 0;
    window_ahead = WINDOW_START;
    window_hits = 0;
}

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

// Where the journal of the archive whose real path (or, for an archive to
// be made, whose path) is given lives; none when that cannot be found.
void find_journal_place(Archive *ar, const char *path, bool exists)
{
    ar->journal_path[0] = '\0';
    char real[PATH_MAX];
    if (exists) {
        if (realpath(path, real) == nullptr)
            return;
    } else {
        char dir[PATH_MAX], real_dir[PATH_MAX];
        if (!directory_of(path, dir, sizeof dir) || realpath(dir, real_dir) == nullptr)
            return;
        if (snprintf(real, sizeof real, "%s/%s", strcmp(real_dir, "/") == 0 ? "" : real_dir,
                     base_name(path)) >= static_cast<int>(sizeof real))
            return;
    }
    if (!directory_of(real, ar->journal_dir, sizeof ar->journal_dir) ||
        !journal_name(real, ar->journal_path, sizeof ar->journal_path))
        ar->journal_path[0] = '\0';
}

// Opens, or makes, the archive for a writer that may create it; a file it
// makes is locked and holds the magic. Returns -1 when the name exists after
// all (made by another run meanwhile), -2 when the open is to be tried anew.
int open_or_create(Archive *ar, int flags, bool *made)
{
    int fd = open(archive_path, flags & ~O_CREAT, 0666);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    const char *where = creation_path();
    find_journal_place(ar, where, false);
    fd = create_unseen(ar, where, flags);
    if (fd == -2)
        return -2;
    if (fd >= 0) {
        *made = true;
        warn_creating();
        return fd;
    }
    fd = open(where, flags | O_EXCL, 0666);
    if (fd >= 0) {
        *made = true;
        warn_creating();
        // Locked before it holds its magic: a run that opens it meanwhile
        // waits for the lock and then finds an archive.
        lock_wait_or_die(fd);
        if (!write_all(fd, ARCHIVE_MAGIC, MAGIC_SIZE)) {
            // A file this run made but could not give its magic is no
            // archive; it goes, so the failed run leaves nothing behind.
            int saved = errno;
            unlink(where);
            errno = saved;
            error(archive_path);
        }
        return fd;
    }
    if (errno != EEXIST)
        error(archive_path);
    return -1;
}

// Puts the archive back when a run that ended part-way left a journal. A
// reader, which takes no lock, recovers only when it can write the archive
// and lock it; otherwise it reads the archive as it finds it.
void look_for_journal(Archive *ar, int fd, const struct stat &st, bool writer)
{
    JournalFound found =
        journal_recover(ar->journal_path, ar->journal_dir, fd, &st,
                        writer ? JournalRole::writer : JournalRole::reader, writer);
    if (found != JournalFound::busy || writer)
        return;
    int rw = open(archive_path, O_RDWR | O_CLOEXEC);
    if (rw < 0)
        return;
    if (flock(rw, LOCK_EX | LOCK_NB) == 0)
        journal_recover(ar->journal_path, ar->journal_dir, rw, &st, JournalRole::writer, false);
    close(rw);
}

// A missing archive: a journal that a run making it, or one changing an
// archive since removed, left beside it goes.
void drop_stale_journal(Archive *ar)
{
    int saved = errno;
    find_journal_place(ar, creation_path(), false);
    if (ar->journal_path[0] != '\0')
        journal_recover(ar->journal_path, ar->journal_dir, -1, nullptr, JournalRole::missing,
                        false);
    errno = saved;
}

void check_magic(int fd)
{
    char magic[MAGIC_SIZE];
    ssize_t got = read_at(fd, magic, sizeof magic, 0);
    if (got < 0)
        error(archive_path);
    if (got < MAGIC_SIZE)
        bad_format();
    if (memcmp(magic, ARCHIVE_MAGIC, MAGIC_SIZE) != 0) {
        if (memcmp(magic, "\xca\xfe\xba\xbe", 4) == 0)
            fprintf(stderr,
                    "ar: %s is a fat file (use stowpack(1) or unifold(1) and ar(1) on it)\n",
                    archive_path);
        bad_format();
    }
}

void abandon_open_archive(void *context)
{
    archive_abandon(static_cast<Archive *>(context));
}

}  // namespace

ssize_t archive_read(const Archive *ar, void *buf, size_t len, off_t offset)
{
    off_t window_end = window_at + static_cast<off_t>(window_length);
    if (ar->fd == window_fd && offset >= window_at &&
        offset + static_cast<off_t>(len) <= window_end) {
        memcpy(buf, window + (offset - window_at), len);
        ++window_hits;
        return static_cast<ssize_t>(len);
    }
    if (len > WINDOW_SIZE)
        return read_at(ar->fd, buf, len, offset);
    if (ar->fd != window_fd)
        window_ahead = WINDOW_START;
    else if (window_hits >= WINDOW_WELL_USED)
        window_ahead = std::min(window_ahead * 2, WINDOW_SIZE);
    else if (window_hits == 0)
        window_ahead = WINDOW_HEADER;
    else if (window_hits < 2 || window_ahead < WINDOW_START)
        window_ahead = WINDOW_START;
    window_hits = 0;
    size_t want = std::max(window_ahead, len);
    ssize_t n = read_at(ar->fd, window, want, offset);
    if (n < 0) {
        window_drop();
        return -1;
    }
    window_fd = ar->fd;
    window_at = offset;
    window_length = static_cast<size_t>(n);
    size_t got = std::min(len, window_length);
    memcpy(buf, window, got);
    return static_cast<ssize_t>(got);
}


void archive_forget_window()
{
    window_drop();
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

bool archive_open(Archive *ar, int flags)
{
    int access_mode = flags & O_ACCMODE;
    bool writer = access_mode != O_RDONLY;
    for (int attempt = 0;; ++attempt) {
        ar->fd = -1;
        ar->unnamed = false;
        ar->pending_name[0] = '\0';
        ar->journal_path[0] = '\0';
        journal_none(&ar->journal);
        bool made = false;
        int fd = -1;
        if (flags & O_CREAT) {
            fd = open_or_create(ar, flags, &made);
            if (fd == -2) {
                // Another run made the archive while this one waited.
                if (attempt < 100)
                    continue;
                errno = EAGAIN;
                error(archive_path);
            }
        }
        if (fd < 0) {
            fd = open(archive_path, flags & ~O_CREAT, 0666);
            if (fd < 0) {
                if (errno == ENOENT)
                    drop_stale_journal(ar);
                error(archive_path);
            }
        }
        struct stat st;
        if (!made) {
            // Readers take no lock.
            if (writer)
                lock_wait_or_die(fd);
            find_journal_place(ar, archive_path, true);
            if (fstat(fd, &st) != 0)
                error(archive_path);
            if (ar->journal_path[0] != '\0')
                look_for_journal(ar, fd, st, writer);
            check_magic(fd);
        }
        if (fstat(fd, &st) != 0)
            error(archive_path);
        window_drop();
        ar->fd = fd;
        ar->length = st.st_size;
        ar->cursor = ar->member_start = MAGIC_SIZE;
        ar->device = st.st_dev;
        ar->inode = st.st_ino;
        failure_hook_add(abandon_open_archive, ar);
        if (access_mode == O_RDWR)
            archive_written = true;
        return made;
    }
}

void archive_close(Archive *ar)
{
    window_drop();
    failure_hook_remove(abandon_open_archive, ar);
    close(ar->fd);
    ar->fd = -1;
}

int header_read(Archive *ar)
{
    ar->member_start = ar->cursor;
    char raw[HEADER_SIZE];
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

