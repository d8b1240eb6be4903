// The journal file. Its first 4096 bytes are the header:
//
//   0     magic "!<ar-journal>\n" and two zero bytes
//   16    version (1) and flags (1: the journal of an archive being made),
//         32 bits each
//   24    the archive's file system (its id, which outlives a change of
//         device number) and inode, 64 bits each
//   40    the archive's old length, the number of saved stretches and where
//         their bytes begin, 64 bits each
//   64    "COMMIT\n" and a zero byte
//
// Behind the header the stretches (offset and length, 64 bits each), then,
// from a multiple of 4096 on, their old bytes one after the other. Numbers
// are in the host's byte order: a journal is read back on the machine that
// wrote it.
//
// The order of a change: the journal written whole as an unnamed file and
// locked; synced; given its name; the directory synced (the name is
// durable); the archive changed; the archive synced; the journal's name
// removed; the directory synced. So a file under the journal's name is
// always a complete journal whose bytes reached the disk before its name
// did, and putting back the saved bytes and the old length gives the old
// archive exactly, whatever part of the change reached the disk.
//
// Every run that holds a journal holds an exclusive flock on it, taken
// before the journal has a name, so a run that finds a journal it can lock
// knows that the run that made it is gone.
#include "ar/journal.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "ar/failure.h"
#include "ar/fileio.h"
#include "ar/format.h"
#include "ar/lock.h"
#include "ar/options.h"
#include "support/mem.h"

namespace {

constexpr char MAGIC[16] = "!<ar-journal>\n";
constexpr char COMMIT[8] = "COMMIT\n";
constexpr uint32_t VERSION = 1;
constexpr uint32_t FLAG_CREATION = 1;
constexpr off_t HEADER_BYTES = 4096;
constexpr off_t COMMIT_AT = 64;
constexpr char SUFFIX[] = "-journal";

struct Header {
    char magic[16];
    uint32_t version;
    uint32_t flags;
    uint64_t volume;
    uint64_t inode;
    int64_t old_length;
    int64_t extent_count;
    int64_t data_at;
};
static_assert(sizeof(Header) == 64, "the header's fields take 64 bytes");

// The stretches are stored as they are held in memory.
static_assert(sizeof(JournalExtent) == 16 && offsetof(JournalExtent, length) == 8,
              "a stretch takes 16 bytes: offset, then length");

// A file of the journal's name that is not a journal of this archive.
[[noreturn]] void foreign(const char *path)
{
    errx(1, "%s: not a journal of %s, left alone", path, archive_path);
}

bool sync_dir(int dir_fd)
{
    return dir_fd < 0 || fsync(dir_fd) == 0 || errno == EINVAL || errno == EROFS;
}

off_t data_start(int64_t count)
{
    off_t end = HEADER_BYTES + static_cast<off_t>(count) * static_cast<off_t>(sizeof(JournalExtent));
    return (end + HEADER_BYTES - 1) / HEADER_BYTES * HEADER_BYTES;
}

// Puts the saved stretches back and the old length; syncs the archive.
bool put_back(int jfd, off_t data_at, const JournalExtent *extents, int64_t count,
              off_t old_length, int archive_fd)
{
    off_t from = data_at;
    for (int64_t i = 0; i < count; ++i) {
        off_t src = from, dst = extents[i].offset;
        int64_t moved = 0;
        if (copy_data(jfd, &src, archive_fd, &dst, extents[i].length, &moved) != CopyFault::none)
            return false;
        from += extents[i].length;
    }
    return ftruncate(archive_fd, old_length) == 0 && fdatasync(archive_fd) == 0;
}

// The journal's header block, commit mark included.
void header_block(char (&raw)[HEADER_BYTES], uint32_t flags, uint64_t volume, ino_t inode,
                  off_t old_length, int32_t count)
{
    Header h = {};
    memcpy(h.magic, MAGIC, sizeof MAGIC);
    h.version = VERSION;
    h.flags = flags;
    h.volume = volume;
    h.inode = static_cast<uint64_t>(inode);
    h.old_length = old_length;
    h.extent_count = count;
    h.data_at = data_start(count);
    memset(raw, 0, sizeof raw);
    memcpy(raw, &h, sizeof h);
    memcpy(raw + COMMIT_AT, COMMIT, sizeof COMMIT);
}

void remove_journal(const char *path, int dir_fd)
{
    if (unlink(path) == 0)
        sync_dir(dir_fd);
}

int open_dir(const char *dir)
{
    return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

uint64_t journal_volume(int fd, dev_t device)
{
    struct statfs fs;
    uint64_t id = 0;
    if (fstatfs(fd, &fs) == 0) {
        uint32_t halves[2];
        static_assert(sizeof halves == sizeof fs.f_fsid, "a file system id is 64 bits");
        memcpy(halves, &fs.f_fsid, sizeof halves);
        id = (static_cast<uint64_t>(halves[0]) << 32) | halves[1];
    }
    return id != 0 ? id : static_cast<uint64_t>(device);
}

void journal_none(Journal *j)
{
    j->fd = -1;
    j->dir_fd = -1;
    j->path[0] = '\0';
    j->creation = false;
    j->old_length = 0;
    j->extent_count = 0;
    j->extents = nullptr;
    j->data_at = 0;
}

bool journal_name(const char *real_path, char *path, size_t path_size)
{
    int n = snprintf(path, path_size, "%s%s", real_path, SUFFIX);
    return n > 0 && static_cast<size_t>(n) < path_size;
}

JournalFound journal_recover(const char *path, const char *dir, int archive_fd,
                             const struct stat *archive, JournalRole role, bool may_wait)
{
    bool missing = role == JournalRole::missing;
    bool writable = role != JournalRole::reader;
    uid_t owner = missing ? geteuid() : archive->st_uid;
    int jfd = open(path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    if (jfd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return JournalFound::none;
        if (errno == EACCES && !writable)
            return JournalFound::busy;
        if (missing)
            return JournalFound::foreign;
        foreign(path);
    }
    // What is not this user's journal: left alone.
    auto reject = [&]() {
        if (!missing)
            foreign(path);
        close(jfd);
        return JournalFound::foreign;
    };
    struct stat st;
    if (fstat(jfd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner)
        return reject();
    if (flock(jfd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !may_wait) {
            close(jfd);
            return JournalFound::busy;
        }
        if (lock_wait(jfd) != 0)
            error(archive_path);
    }
    // Locked: the run that made it is gone. It may have removed the
    // journal while this run waited.
    if (fstat(jfd, &st) != 0)
        return reject();
    if (st.st_nlink == 0) {
        close(jfd);
        return JournalFound::recovered;
    }

    char raw[HEADER_BYTES];
    ssize_t got = pread(jfd, raw, sizeof raw, 0);
    if (got < 0)
        return reject();
    Header h;
    memcpy(&h, raw, sizeof h);
    // A journal gets its name only once it is complete: anything else under
    // the name is not one.
    if (got != HEADER_BYTES || memcmp(h.magic, MAGIC, sizeof MAGIC) != 0 ||
        h.version != VERSION || memcmp(raw + COMMIT_AT, COMMIT, sizeof COMMIT) != 0)
        return reject();
    // An archive being made has nothing to put back; nor has one that is
    // gone.
    if ((h.flags & FLAG_CREATION) != 0 || missing) {
        if (!writable) {
            close(jfd);
            return JournalFound::busy;
        }
        remove_journal(path, open_dir(dir));
        close(jfd);
        return JournalFound::recovered;
    }
    if (h.volume != journal_volume(archive_fd, archive->st_dev) ||
        h.inode != static_cast<uint64_t>(archive->st_ino))
        return reject();
    if (!writable) {
        close(jfd);
        return JournalFound::busy;
    }
    if (h.extent_count < 0 || h.extent_count > (INT32_MAX / 16) ||
        h.data_at != data_start(h.extent_count) || h.old_length < MAGIC_SIZE)
        return reject();
    size_t table = static_cast<size_t>(h.extent_count) * sizeof(JournalExtent);
    JournalExtent *extents = static_cast<JournalExtent *>(mem_alloc(table));
    if (table > 0 && pread(jfd, extents, table, HEADER_BYTES) != static_cast<ssize_t>(table))
        return reject();
    off_t need = h.data_at;
    for (int64_t i = 0; i < h.extent_count; ++i) {
        if (extents[i].offset < MAGIC_SIZE || extents[i].length < 0 ||
            extents[i].offset + extents[i].length > h.old_length)
            return reject();
        need += extents[i].length;
    }
    if (st.st_size < need)
        return reject();
    if (!put_back(jfd, h.data_at, extents, h.extent_count, h.old_length, archive_fd))
        error(archive_path);
    free(extents);
    remove_journal(path, open_dir(dir));
    close(jfd);
    return JournalFound::recovered;
}

namespace {

// An unnamed journal file in dir, already locked; -1 when none can be made.
int unnamed_journal(const char *dir)
{
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool journal_begin(Journal *j, const char *path, const char *dir, int archive_fd, dev_t device,
                   ino_t inode, off_t old_length, const JournalExtent *extents, int32_t count)
{
    journal_none(j);
    // The journal is written whole, synced and locked before it gets its
    // name, so a journal under that name is always complete and a run that
    // can lock it knows its maker is gone.
    int fd = unnamed_journal(dir);
    if (fd < 0)
        return false;
    int dir_fd = open_dir(dir);
    char raw[HEADER_BYTES];
    header_block(raw, 0, journal_volume(archive_fd, device), inode, old_length, count);
    size_t table = static_cast<size_t>(count) * sizeof(JournalExtent);
    bool ok = pwrite_all(fd, raw, sizeof raw, 0) &&
              (table == 0 || pwrite_all(fd, extents, table, HEADER_BYTES));
    off_t data_at = data_start(count);
    off_t at = data_at;
    CopyFault fault = CopyFault::none;
    for (int32_t i = 0; ok && i < count; ++i) {
        off_t src = extents[i].offset;
        int64_t moved = 0;
        fault = copy_data(archive_fd, &src, fd, &at, extents[i].length, &moved);
        ok = fault == CopyFault::none;
    }
    if (fault == CopyFault::read || fault == CopyFault::short_source) {
        // The archive cannot be read: that fails the run, as anywhere else.
        int saved = errno;
        close(fd);
        errno = saved;
        if (fault == CopyFault::short_source)
            bad_format();
        error(archive_path);
    }
    ok = ok && fdatasync(fd) == 0;
    // A run that would make the archive may hold its journal of creation
    // here for a moment (it finds the archive made and goes): wait for it.
    for (int tries = 0; ok && link_unnamed(fd, path) != 0; ++tries) {
        struct stat archive;
        // The journal belongs to the archive: its failures are reported
        // under the archive's name as typed.
        if (errno != EEXIST || tries > 100 || fstat(archive_fd, &archive) != 0)
            error(archive_path);
        journal_recover(path, dir, archive_fd, &archive, JournalRole::writer, true);
    }
    if (ok && !sync_dir(dir_fd)) {
        unlink(path);
        ok = false;
    }
    if (!ok) {
        close(fd);
        if (dir_fd >= 0)
            close(dir_fd);
        return false;
    }
    j->fd = fd;
    j->dir_fd = dir_fd;
    snprintf(j->path, sizeof j->path, "%s", path);
    j->old_length = old_length;
    j->data_at = data_at;
    j->extent_count = count;
    j->extents = static_cast<JournalExtent *>(mem_alloc(table));
    if (table > 0)
        memcpy(j->extents, extents, table);
    return true;
}

bool journal_begin_creation(Journal *j, const char *path, const char *dir, uint64_t volume,
                            ino_t inode)
{
    journal_none(j);
    for (;;) {
        int fd = unnamed_journal(dir);
        if (fd < 0)
            return true;
        char raw[HEADER_BYTES];
        header_block(raw, FLAG_CREATION, volume, inode, 0, 0);
        // Synced before it is named, like every journal, so that its name
        // never stands for a file whose bytes did not reach the disk.
        if (!pwrite_all(fd, raw, sizeof raw, 0) || fdatasync(fd) != 0) {
            close(fd);
            return true;
        }
        if (link_unnamed(fd, path) == 0) {
            j->fd = fd;
            j->dir_fd = open_dir(dir);
            j->creation = true;
            snprintf(j->path, sizeof j->path, "%s", path);
            return true;
        }
        if (errno != EEXIST)
            error(archive_path);
        close(fd);
        // Another run is making this archive, or one that did left its
        // journal: wait for it, then look again.
        JournalFound found = journal_recover(path, dir, -1, nullptr, JournalRole::missing, true);
        if (found == JournalFound::foreign)
            foreign(path);
        if (found == JournalFound::recovered)
            return false;
    }
}

int journal_finish(Journal *j, int archive_fd)
{
    if (fdatasync(archive_fd) != 0 && errno != EINVAL)
        return -1;
    if (unlink(j->path) != 0)
        return -1;
    j->path[0] = '\0';
    if (!sync_dir(j->dir_fd))
        return -1;
    journal_drop(j);
    return 0;
}

void journal_undo(Journal *j, int archive_fd)
{
    if (j->fd < 0)
        return;
    bool back = put_back(j->fd, j->data_at, j->extents, j->extent_count, j->old_length, archive_fd);
    if (back) {
        if (j->path[0] != '\0')
            remove_journal(j->path, j->dir_fd);
        j->path[0] = '\0';
    }
    journal_drop(j);
}

void journal_drop(Journal *j)
{
    if (j->fd < 0)
        return;
    if (j->creation && j->path[0] != '\0')
        unlink(j->path);
    close(j->fd);
    if (j->dir_fd >= 0)
        close(j->dir_fd);
    free(j->extents);
    journal_none(j);
}
