// The journal file. Its first 4096 bytes are the header:
//
//   0     magic "!<ar-journal>\n" and two zero bytes
//   16    version (2) and flags (1: the journal of an archive being made;
//         2: the generation below is known; 4: the birth time is), 32 bits
//   24    the archive's file system id, inode and inode generation
//   48    its birth time (seconds, nanoseconds)
//   64    the nonce its mark carries during the change
//   72    its old length, its new length, the number of stretches
//   96    the checksums of the table and of the saved bytes
//   112   the archive's stamp when the change began (change time in
//         seconds and nanoseconds, length)
//   136   the checksum of bytes 0 to 135
//   4032  the stamp the change left when it ended, and its checksum:
//         written last, for readers that hold the journal open (outside
//         the header's checksum)
//
// Behind the header the stretches, 24 bytes each: offset and length in the
// archive, and where the saved bytes begin in the journal. The bytes follow
// from the next multiple of 4096; where the file system shares blocks
// between files, each stretch is a clone of the archive's blocks around it,
// placed at a multiple of the block size. Numbers are in the host's byte
// order: a journal is read back on the machine that wrote it.
//
// A journal is written whole and synced as an unnamed file, and gets its
// name only then (journal_write, journal_link): a file under the journal's
// name is complete, and its checksums tell damage. Every run that holds a
// journal it made holds an exclusive flock on it, taken before the journal
// has a name, so a run that can lock a journal knows that its maker is gone.
//
// Trust. The journal decides what an archive becomes, so only a file that
// its owner could have written is read at all: a regular file (opened
// without following a link and without waiting on a FIFO), with one link
// (a journal is never linked twice; a hard link planted under the name has
// two), no permission bits for group or others (the journal is made 0600),
// owned by root, by the archive's owner or by the running user.
//
// Belonging. The header names the archive's file (file system id, inode,
// generation, birth time), but a move, a copy, a restore or a remount
// changes all of those: they are hints. What ties a journal to its
// archive is the nonce: a function of the header's own fields, which the
// archive's mark carries while the change is under way. The names only
// prove a journal spent: the very file it names, standing at the name
// without a mark, has finished with it.
#include "ar/safety/journal.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "ar/base/fileio.h"
#include "ar/base/format.h"
#include "support/mem.h"

namespace {

constexpr char MAGIC[16] = "!<ar-journal>\n";
constexpr uint32_t VERSION = 2;
constexpr uint32_t FLAG_CREATION = 1;
constexpr uint32_t FLAG_GENERATION = 2;
constexpr uint32_t FLAG_BIRTH = 4;
constexpr off_t HEADER_BYTES = 4096;
constexpr off_t AFTER_AT = 4032;
constexpr char SUFFIX[] = "-journal";

struct Header {
    char magic[16];
    uint32_t version;
    uint32_t flags;
    uint64_t volume;
    uint64_t inode;
    uint64_t generation;
    int64_t birth_sec;
    int64_t birth_nsec;
    uint64_t nonce;
    int64_t old_length;
    int64_t new_length;
    int64_t count;
    uint64_t table_sum;
    uint64_t data_sum;
    int64_t before_sec;
    int64_t before_nsec;
    int64_t before_size;
    uint64_t header_sum;
};
static_assert(sizeof(Header) == 144 && offsetof(Header, header_sum) == 136,
              "the header's fields take 144 bytes, its checksum last");

struct After {
    int64_t sec;
    int64_t nsec;
    int64_t size;
    uint64_t sum;
};
static_assert(sizeof(After) == 32 && AFTER_AT + 32 <= HEADER_BYTES, "the after stamp fits");

// The stretches are stored as they are held in memory.
static_assert(sizeof(JournalStretch) == 24 && offsetof(JournalStretch, at) == 16,
              "a stretch takes 24 bytes: offset, length, where its bytes are");

bool sync_dir(int dir_fd)
{
    // A file system that cannot sync a directory (EINVAL) keeps no
    // separate state for it, and a read-only one (EROFS) changes nothing:
    // either way the name is as durable as it gets there.
    return fsync(dir_fd) == 0 || errno == EINVAL || errno == EROFS;
}

off_t data_start(int64_t count)
{
    off_t end = HEADER_BYTES + static_cast<off_t>(count) * static_cast<off_t>(sizeof(JournalStretch));
    return (end + HEADER_BYTES - 1) / HEADER_BYTES * HEADER_BYTES;
}

off_t round_up(off_t v, off_t unit)
{
    return (v + unit - 1) / unit * unit;
}

uint64_t header_sum(const Header &h)
{
    return checksum_of(&h, offsetof(Header, header_sum));
}

uint64_t after_sum(const After &a)
{
    return checksum_of(&a, offsetof(After, sum));
}

// An unnamed journal file in dir, already locked; -1 when none can be made.
int unnamed_journal(const char *dir)
{
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Whatever the reason, a journal that cannot be locked is none.
        close(fd);
        errno = ENOLCK;
        return -1;
    }
    return fd;
}

int open_dir(const char *dir)
{
    return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void fill_identity(Header *h, const FileIdentity *id)
{
    h->volume = id->volume;
    h->inode = id->inode;
    if (id->known & IDENTITY_GENERATION) {
        h->flags |= FLAG_GENERATION;
        h->generation = id->generation;
    }
    if (id->known & IDENTITY_BIRTH) {
        h->flags |= FLAG_BIRTH;
        h->birth_sec = id->birth_sec;
        h->birth_nsec = id->birth_nsec;
    }
}

// Where the file system shares blocks between files: clones each stretch,
// widened to whole blocks, into the journal from aligned, and sets each
// stretch's place. False, with nothing cloned that counts, where it cannot.
bool clone_stretches(int archive_fd, int fd, JournalStretch *s, int32_t count, off_t from)
{
    struct stat st;
    if (count == 0 || fstat(archive_fd, &st) != 0 || st.st_blksize <= 0 ||
        HEADER_BYTES % st.st_blksize != 0)
        return false;
    off_t block = st.st_blksize;
    off_t at = round_up(from, block);
    for (int32_t i = 0; i < count; ++i) {
        off_t start = s[i].offset / block * block;
        off_t end = round_up(s[i].offset + s[i].length, block);
        // The last block may end at the archive's end, short of a whole one.
        if (end > st.st_size)
            end = st.st_size;
        if (clone_range(archive_fd, start, fd, at, end - start) != 0)
            return false;
        s[i].at = at + (s[i].offset - start);
        at = round_up(at + (end - start), block);
    }
    return true;
}

}  // namespace

bool journal_refused(int e)
{
    switch (e) {
    case ENOSPC: case EDQUOT: case EFBIG: case EROFS: case EACCES: case EPERM:
    case EOPNOTSUPP: case EINVAL: case EISDIR: case ENOTDIR: case ENOENT: case ENAMETOOLONG:
    case EMLINK: case EXDEV: case EWOULDBLOCK: case ENOLCK:
        return true;
    default:
        return false;
    }
}

void identity_of(int fd, const struct stat *st, FileIdentity *id)
{
    memset(id, 0, sizeof *id);
    struct statfs fs;
    uint64_t volume = 0;
    if (fstatfs(fd, &fs) == 0) {
        uint32_t halves[2];
        static_assert(sizeof halves == sizeof fs.f_fsid, "a file system id is 64 bits");
        memcpy(halves, &fs.f_fsid, sizeof halves);
        volume = (static_cast<uint64_t>(halves[0]) << 32) | halves[1];
    }
    id->volume = volume != 0 ? volume : static_cast<uint64_t>(st->st_dev);
    id->inode = static_cast<uint64_t>(st->st_ino);
    // The kernel writes an int, whatever the size of long.
    unsigned int generation = 0;
    if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
        id->generation = generation;
        id->known |= IDENTITY_GENERATION;
    }
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        id->birth_sec = sx.stx_btime.tv_sec;
        id->birth_nsec = sx.stx_btime.tv_nsec;
        id->known |= IDENTITY_BIRTH;
    }
}

FileStamp stamp_of(const struct stat *st)
{
    return FileStamp{static_cast<int64_t>(st->st_ctim.tv_sec),
                     static_cast<int64_t>(st->st_ctim.tv_nsec), static_cast<int64_t>(st->st_size)};
}

bool same_stamp(const FileStamp &a, const FileStamp &b)
{
    return a.sec == b.sec && a.nsec == b.nsec && a.size == b.size;
}

void journal_none(Journal *j)
{
    memset(j, 0, sizeof *j);
    j->fd = -1;
    j->dir_fd = -1;
}

bool journal_name(const char *real_path, char *path, size_t path_size)
{
    int n = snprintf(path, path_size, "%s%s", real_path, SUFFIX);
    return n > 0 && static_cast<size_t>(n) < path_size;
}

uint64_t journal_nonce(const FileIdentity *id, off_t old_length, off_t new_length,
                       uint64_t table_sum, uint64_t data_sum)
{
    uint64_t fields[9] = {id->volume, id->inode, id->generation,
                          static_cast<uint64_t>(id->birth_sec), static_cast<uint64_t>(id->birth_nsec),
                          static_cast<uint64_t>(old_length), static_cast<uint64_t>(new_length),
                          table_sum, data_sum};
    return checksum_of(fields, sizeof fields) & MARK_VALUE_MAX;
}

namespace {

// The saved bytes of the change's stretches, into the journal open on fd:
// clones where the file system shares blocks, else copies, summed on the
// way; their writeback starts as they are written. Sets each stretch's
// place in the journal. CopyFault::write also stands for no room.
CopyFault save_stretches(int fd, const JournalChange &c, JournalStretch *s, uint64_t *data_sum)
{
    Checksum data;
    checksum_start(&data);
    CopyFault fault = CopyFault::none;
    if (clone_stretches(c.archive_fd, fd, s, c.count, data_start(c.count))) {
        for (int32_t i = 0; i < c.count && fault == CopyFault::none; ++i)
            fault = sum_range(c.archive_fd, s[i].offset, s[i].length, &data);
        *data_sum = checksum_end(&data);
        return fault;
    }
    // What clones went through before one was refused is overwritten, or
    // lies past the copies, where no stretch points. The copies' room is
    // reserved first: allocated at once, the journal is written faster, and
    // a disk without room for it is found before anything is copied.
    int64_t total = 0;
    for (int32_t i = 0; i < c.count; ++i)
        total += s[i].length;
    if (total > 0 && fallocate(fd, 0, data_start(c.count), total) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        return CopyFault::write;
    writeback_pace(fd);
    off_t at = data_start(c.count);
    for (int32_t i = 0; i < c.count && fault == CopyFault::none; ++i) {
        s[i].at = at;
        off_t src = s[i].offset;
        fault = copy_summed(c.archive_fd, &src, fd, &at, s[i].length, &data);
    }
    writeback_pace(-1);
    *data_sum = checksum_end(&data);
    return fault;
}

// The header and the table, written over the journal's front and synced.
// fdatasync is enough: the journal is unnamed, so nothing but its bytes
// and its length (which fdatasync carries) has to reach the disk before it
// gets its name.
bool write_header(int fd, const JournalChange &c, const JournalStretch *s, uint64_t data_sum,
                  Header *h)
{
    size_t table = static_cast<size_t>(c.count) * sizeof(JournalStretch);
    *h = Header{};
    memcpy(h->magic, MAGIC, sizeof MAGIC);
    h->version = VERSION;
    fill_identity(h, &c.archive);
    h->old_length = c.old_length;
    h->new_length = c.new_length;
    h->count = c.count;
    h->table_sum = checksum_of(s, table);
    h->data_sum = data_sum;
    h->nonce = journal_nonce(&c.archive, c.old_length, c.new_length, h->table_sum, h->data_sum);
    h->before_sec = c.before.sec;
    h->before_nsec = c.before.nsec;
    h->before_size = c.before.size;
    h->header_sum = header_sum(*h);
    char raw[HEADER_BYTES];
    memset(raw, 0, sizeof raw);
    memcpy(raw, h, sizeof *h);
    return pwrite_all(fd, raw, sizeof raw, 0) && (table == 0 || pwrite_all(fd, s, table, HEADER_BYTES)) &&
           fdatasync(fd) == 0;
}

}  // namespace

JournalWrite journal_write(Journal *j, const JournalChange &c)
{
    journal_none(j);
    if (c.count > JOURNAL_STRETCHES_MAX) {
        errno = EFBIG;
        return JournalWrite::not_made;
    }
    int fd = unnamed_journal(c.dir);
    if (fd < 0)
        return JournalWrite::not_made;
    // A journal belongs to the archive's owner, whoever writes it: root's
    // change of a user's archive leaves a journal that the user's own runs
    // may read and recover. Given before anything is written, the owner
    // reaches the disk with the name, at the latest.
    struct stat archive;
    if (geteuid() == 0 && fstat(c.archive_fd, &archive) == 0 && archive.st_uid != 0 &&
        fchown(fd, archive.st_uid, static_cast<gid_t>(-1)) != 0) {
        // Root's own then: trusted by every run that may read it.
    }
    size_t table = static_cast<size_t>(c.count) * sizeof(JournalStretch);
    JournalStretch *s = static_cast<JournalStretch *>(mem_alloc(table));
    for (int32_t i = 0; i < c.count; ++i)
        s[i] = JournalStretch{c.extents[i].offset, c.extents[i].length, 0};
    uint64_t data_sum = 0;
    CopyFault fault = save_stretches(fd, c, s, &data_sum);
    Header h;
    JournalWrite result = fault == CopyFault::read           ? JournalWrite::archive_unreadable
                          : fault == CopyFault::short_source ? JournalWrite::archive_short
                          : fault != CopyFault::none || !write_header(fd, c, s, data_sum, &h)
                              ? JournalWrite::not_made
                              : JournalWrite::made;
    if (result != JournalWrite::made) {
        int saved = errno;
        close(fd);
        free(s);
        errno = saved;
        return result;
    }
    // The journal's record: what this run holds of it.
    struct stat st;
    fstat(fd, &st);
    j->fd = fd;
    j->dir_fd = open_dir(c.dir);
    j->nonce = h.nonce;
    j->old_length = c.old_length;
    j->new_length = c.new_length;
    j->count = c.count;
    j->stretches = s;
    j->data_sum = data_sum;
    j->before = c.before;
    j->device = st.st_dev;
    j->inode = st.st_ino;
    j->owner = st.st_uid;
    j->names = c.archive;
    return JournalWrite::made;
}

int journal_link(Journal *j, const char *path)
{
    if (j->dir_fd < 0) {
        errno = ENOENT;
        return -1;
    }
    if (link_unnamed(j->fd, path) != 0)
        return -1;
    if (!sync_dir(j->dir_fd)) {
        int saved = errno;
        unlink(path);
        errno = saved;
        return -1;
    }
    snprintf(j->path, sizeof j->path, "%s", path);
    return 0;
}

int journal_begin_creation(Journal *j, const char *path, const char *dir, const FileIdentity *id)
{
    journal_none(j);
    int fd = unnamed_journal(dir);
    if (fd < 0)
        return journal_refused(errno) ? 1 : 2;
    Header h = {};
    memcpy(h.magic, MAGIC, sizeof MAGIC);
    h.version = VERSION;
    h.flags = FLAG_CREATION;
    fill_identity(&h, id);
    h.table_sum = checksum_of(nullptr, 0);
    h.data_sum = h.table_sum;
    h.header_sum = header_sum(h);
    char raw[HEADER_BYTES];
    memset(raw, 0, sizeof raw);
    memcpy(raw, &h, sizeof h);
    // Synced before it is named, like every journal, so that its name
    // never stands for a file whose bytes did not reach the disk; its name
    // need not be durable: after a crash there is nothing it could do.
    if (!pwrite_all(fd, raw, sizeof raw, 0) || fdatasync(fd) != 0 ||
        link_unnamed(fd, path) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        if (saved == EEXIST)
            return -1;
        return journal_refused(saved) ? 1 : 2;
    }
    j->fd = fd;
    j->dir_fd = open_dir(dir);
    j->creation = true;
    snprintf(j->path, sizeof j->path, "%s", path);
    return 0;
}

bool journal_undo(const Journal *j, int archive_fd)
{
    for (int32_t i = 0; i < j->count; ++i) {
        off_t src = j->stretches[i].at, dst = j->stretches[i].offset;
        int64_t moved = 0;
        if (copy_data(j->fd, &src, archive_fd, &dst, j->stretches[i].length, &moved) !=
            CopyFault::none)
            return false;
    }
    return ftruncate(archive_fd, j->old_length) == 0 && fdatasync(archive_fd) == 0;
}

bool journal_data_intact(const Journal *j)
{
    Checksum data;
    checksum_start(&data);
    for (int32_t i = 0; i < j->count; ++i)
        if (sum_range(j->fd, j->stretches[i].at, j->stretches[i].length, &data) != CopyFault::none)
            return false;
    return checksum_end(&data) == j->data_sum;
}

void journal_remove(Journal *j, const FileStamp *after)
{
    if (j->fd < 0)
        return;
    if (after != nullptr) {
        After a = {after->sec, after->nsec, after->size, 0};
        a.sum = after_sum(a);
        if (!pwrite_all(j->fd, &a, sizeof a, AFTER_AT)) {
            // Readers that hold it then read the archive again from the start.
        }
    }
    // No sync of the directory: a name that comes back after a crash
    // stands beside an archive whose mark is gone, and such a journal is
    // never applied; the next run that finds it removes it.
    if (j->path[0] != '\0')
        unlink(j->path);
    journal_close(j);
}

bool journal_after(const Journal *j, FileStamp *after)
{
    After a;
    if (pread(j->fd, &a, sizeof a, AFTER_AT) != static_cast<ssize_t>(sizeof a) ||
        a.sum != after_sum(a) || (a.sec == 0 && a.nsec == 0 && a.size == 0))
        return false;
    *after = FileStamp{a.sec, a.nsec, a.size};
    return true;
}

void journal_close(Journal *j)
{
    if (j->fd >= 0)
        close(j->fd);
    if (j->dir_fd >= 0)
        close(j->dir_fd);
    free(j->stretches);
    journal_none(j);
}

namespace {

// Opens the file at path without following a link or waiting on a FIFO;
// none, unreadable or foreign when it can be no journal of this run's, else
// open on *fd with *st filled: a regular file with one link and no
// permission bits for group or others.
JournalLook open_checked(const char *path, int *fd, struct stat *st)
{
    *fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (*fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return JournalLook::none;
        // A link (ELOOP) or a file whose open fails for a reason that says
        // nothing about access is nothing a journal could be.
        return errno == EACCES || errno == EPERM ? JournalLook::unreadable
                                                 : JournalLook::foreign;
    }
    JournalLook look = JournalLook::change;
    if (fstat(*fd, st) != 0)
        look = JournalLook::foreign;
    else if (st->st_nlink == 0 && S_ISREG(st->st_mode))
        look = JournalLook::none;  // its maker removed it while this run looked
    else if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || (st->st_mode & 077) != 0)
        look = JournalLook::foreign;
    if (look != JournalLook::change)
        close(*fd);
    return look;
}

// The header of the journal open on fd into *h and *j; foreign when it is
// no journal's: a bad checksum, or a nonce its fields do not give.
JournalLook read_header(int fd, const struct stat &st, Header *h, Journal *j)
{
    char raw[HEADER_BYTES];
    if (pread(fd, raw, sizeof raw, 0) != HEADER_BYTES)
        return JournalLook::foreign;
    memcpy(h, raw, sizeof *h);
    if (memcmp(h->magic, MAGIC, sizeof MAGIC) != 0 || h->version != VERSION ||
        h->header_sum != header_sum(*h))
        return JournalLook::foreign;
    FileIdentity names = {h->volume, h->inode, h->generation, h->birth_sec, h->birth_nsec, 0};
    if (h->flags & FLAG_GENERATION)
        names.known |= IDENTITY_GENERATION;
    if (h->flags & FLAG_BIRTH)
        names.known |= IDENTITY_BIRTH;
    bool creation = (h->flags & FLAG_CREATION) != 0;
    // A journal of creation saves nothing: anything else with its flag is
    // no journal. A journal of a change carries the nonce its fields give.
    if (creation ? h->count != 0 || h->old_length != 0 || h->new_length != 0 ||
                       st.st_size != HEADER_BYTES
                 : h->nonce != journal_nonce(&names, h->old_length, h->new_length, h->table_sum,
                                             h->data_sum))
        return JournalLook::foreign;
    j->fd = fd;
    j->device = st.st_dev;
    j->inode = st.st_ino;
    j->owner = st.st_uid;
    j->names = names;
    j->creation = creation;
    j->nonce = h->nonce;
    j->old_length = h->old_length;
    j->new_length = h->new_length;
    j->data_sum = h->data_sum;
    j->before = FileStamp{h->before_sec, h->before_nsec, h->before_size};
    return creation ? JournalLook::creation : JournalLook::change;
}

// The table of stretches into *j: within the journal, in order, not
// overlapping, each within the old length (compared so that nothing can
// overflow), and of a size that fits in memory on every host.
JournalLook read_table(const struct stat &st, const Header &h, Journal *j)
{
    int64_t max_count = (st.st_size - HEADER_BYTES) / static_cast<int64_t>(sizeof(JournalStretch));
    if (h.count < 0 || h.count > max_count || h.count > JOURNAL_STRETCHES_MAX ||
        h.old_length < MAGIC_SIZE || h.new_length < MAGIC_SIZE)
        return JournalLook::damaged;
    size_t table = static_cast<size_t>(h.count) * sizeof(JournalStretch);
    JournalStretch *s = static_cast<JournalStretch *>(mem_alloc(table));
    j->stretches = s;
    if ((table > 0 && pread(j->fd, s, table, HEADER_BYTES) != static_cast<ssize_t>(table)) ||
        checksum_of(s, table) != h.table_sum)
        return JournalLook::damaged;
    off_t table_end = HEADER_BYTES + static_cast<off_t>(table);
    off_t next = MAGIC_SIZE;
    for (int64_t i = 0; i < h.count; ++i) {
        if (s[i].offset < next || s[i].offset > h.old_length || s[i].length <= 0 ||
            s[i].length > h.old_length - s[i].offset || s[i].at < table_end ||
            s[i].at > st.st_size || s[i].length > st.st_size - s[i].at)
            return JournalLook::damaged;
        next = s[i].offset + s[i].length;
    }
    j->count = static_cast<int32_t>(h.count);
    return JournalLook::change;
}

}  // namespace

JournalLook journal_look(const char *path, uid_t owner, Journal *j)
{
    journal_none(j);
    int fd;
    struct stat st;
    JournalLook look = open_checked(path, &fd, &st);
    if (look != JournalLook::change)
        return look;
    Header h;
    look = read_header(fd, st, &h, j);
    if (look == JournalLook::foreign) {
        close(fd);
        return look;
    }
    snprintf(j->path, sizeof j->path, "%s", path);
    if (st.st_uid != 0 && st.st_uid != owner && st.st_uid != geteuid())
        return JournalLook::untrusted;
    return look == JournalLook::creation ? look : read_table(st, h, j);
}

bool journal_names(const Journal *j, int fd, const struct stat *st)
{
    FileIdentity id;
    identity_of(fd, st, &id);
    const FileIdentity &n = j->names;
    if (n.volume != id.volume || n.inode != id.inode)
        return false;
    if ((n.known & id.known & IDENTITY_GENERATION) && n.generation != id.generation)
        return false;
    if ((n.known & id.known & IDENTITY_BIRTH) &&
        (n.birth_sec != id.birth_sec || n.birth_nsec != id.birth_nsec))
        return false;
    return true;
}

bool journal_aside_name(const char *path, uint64_t nonce, char *out, size_t size)
{
    int n = snprintf(out, size, "%s.%012llx", path,
                     static_cast<unsigned long long>(nonce & MARK_VALUE_MAX));
    return n > 0 && static_cast<size_t>(n) < size;
}

bool journal_covers_any(const Journal *j, off_t offset, int64_t length)
{
    for (int32_t i = 0; i < j->count; ++i) {
        const JournalStretch &s = j->stretches[i];
        if (s.offset < offset + length && offset < s.offset + s.length)
            return true;
    }
    return false;
}
