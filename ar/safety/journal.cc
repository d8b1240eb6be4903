// The journal file. Its first 4096 bytes are the header:
//
//   0     magic "!<ar-journal>\n" and two zero bytes
//   16    version (3) and flags (2: the generation below is known; 4: the
//         birth time is), 32 bits each
//   24    the archive's file system id, inode and inode generation
//   48    its birth time (seconds, nanoseconds)
//   64    the nonce its mark carries during the change
//   72    its old length, its new length, the number of stretches
//   96    the checksums of the table and of the saved bytes
//   112   the archive's stamp when the change began (change time in
//         seconds and nanoseconds, length)
//   136   the salt the nonce is drawn with
//   144   the archive's count of changes in place when the change began
//         (-1: it kept none)
//   152   the checksum of bytes 0 to 151
//   4032  the stamp the change left when it ended, and its checksum:
//         written last, for readers that hold the journal open (outside
//         the header's checksum)
//
// Behind the header the stretches, 24 bytes each: offset and length in the
// archive, and where the saved bytes begin in the journal. The bytes follow
// from the next multiple of 4096; where the file system shares blocks
// between files, each stretch is a clone of the archive's blocks around it,
// placed at a multiple of the block size. Numbers are in the host's byte
// order: a journal is read back on the machine that wrote it. A journal of
// version 2, which has no salt and no count (its checksum at 136, of bytes
// 0 to 135), is still read, so that one left by an earlier run is undone.
//
// Names. No file that anyone puts under any name can stop a change, and
// the archive's mark always leads to its journal:
//   1. A journal is written whole and synced as a file without a name, and
//      gets its name only then (journal_write, journal_link): a file under
//      a journal's name is complete, and its checksums tell damage.
//   2. Its name is the usual one, <archive>-journal beside the archive's
//      real path, unless that is taken by anything but a spent journal of
//      the archive; then it is <archive>-journal.<nonce>, and a name taken
//      there draws a fresh nonce (its salt). The mark carries the nonce, so
//      a reader tries the usual name and the nonce's, and nothing else.
//   3. The archive's part of a name is shortened so that the longest name
//      stays within a name's limit: no archive's name fails a change.
//   4. Every run that holds a journal it made holds an exclusive flock on
//      it, taken before the journal has a name: a run that can lock a
//      journal knows that its maker is gone.
//
// Trust. The journal decides what an archive becomes, so it is read only
// when someone who may write the archive could have written it:
//   1. It is a regular file (opened without following a link and without
//      waiting on a FIFO) with one link (a journal is never linked twice;
//      a hard link planted under the name has two), that only its owner
//      may write.
//   2. Its owner is root, the archive's owner, the running user, or a user
//      whom the archive's mode lets write it (everyone, or its group: a
//      journal shows its owner a member by carrying the archive's group,
//      which only a member can give a file). Such a user could write the
//      archive itself: trusting their journal gives them nothing.
//   3. It may be read by whoever may read the archive (its read bits and
//      group follow the archive's), so that every reader can read the old
//      archive through it.
//   4. A file of a trusted owner whose header does not check is a damaged
//      journal, not a stranger's file: it is reported as such, never
//      passed over.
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
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "ar/base/fileio.h"
#include "ar/base/format.h"
#include "ar/base/options.h"
#include "ar/safety/count.h"
#include "support/mem.h"

namespace {

constexpr char MAGIC[16] = "!<ar-journal>\n";
constexpr uint32_t VERSION = 3;
constexpr uint32_t VERSION_WITHOUT_SALT = 2;
constexpr uint32_t FLAG_GENERATION = 2;
constexpr uint32_t FLAG_BIRTH = 4;
constexpr off_t HEADER_BYTES = 4096;
constexpr off_t AFTER_AT = 4032;
constexpr char SUFFIX[] = "-journal";
// The longest a name may be, and the most a journal's name adds to the
// archive's: "-journal", "." and 12 hex digits.
constexpr size_t NAME_LIMIT = NAME_MAX;
constexpr size_t NAME_ADDS = sizeof SUFFIX - 1 + 1 + 12;
// Fresh nonces a change draws at most while the name of its nonce is taken.
constexpr int NONCE_TRIES = 16;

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
    uint64_t salt;
    int64_t count_before;
    uint64_t header_sum;
};
static_assert(sizeof(Header) == 160 && offsetof(Header, salt) == 136 &&
                  offsetof(Header, header_sum) == 152,
              "the header's fields take 160 bytes, its checksum last");
// Where a header of version 2 keeps its checksum, of the bytes before it.
constexpr size_t V2_SUM_AT = 136;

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

off_t data_start(int64_t count)
{
    off_t end = HEADER_BYTES + static_cast<off_t>(count) * static_cast<off_t>(sizeof(JournalStretch));
    return (end + HEADER_BYTES - 1) / HEADER_BYTES * HEADER_BYTES;
}

off_t round_up(off_t v, off_t unit)
{
    return (v + unit - 1) / unit * unit;
}

uint64_t after_sum(const After &a)
{
    return checksum_of(&a, offsetof(After, sum));
}

// A header's nonce, by journal_nonce.
uint64_t nonce_of(const Header &h)
{
    FileIdentity id = {h.volume, h.inode, h.generation, h.birth_sec, h.birth_nsec, 0};
    return journal_nonce(&id, h.old_length, h.new_length, h.table_sum, h.data_sum, h.version,
                         h.salt);
}

uint64_t header_sum(const Header &h)
{
    return checksum_of(&h, offsetof(Header, header_sum));
}

uint64_t fresh_salt()
{
    uint64_t salt = 0;
    if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt)) {
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        salt = static_cast<uint64_t>(t.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^
               static_cast<uint64_t>(t.tv_sec);
    }
    return salt | 1;  // never the salt of the first try
}

// A new journal file in the place's directory, already locked: without a
// name where the file system makes such files, else under a temporary name
// of its own (j->temporary), which journal_link renames. -1 with errno when
// none can be made.
int new_journal_file(Journal *j, const JournalPlace &place)
{
    int fd = open(place.dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && no_unnamed_files(errno)) {
        int n = snprintf(j->temporary, sizeof j->temporary, "%s.XXXXXX", place.usual);
        if (n < 0 || static_cast<size_t>(n) >= sizeof j->temporary) {
            errno = ENAMETOOLONG;
            return -1;
        }
        fd = mkostemp(j->temporary, O_CLOEXEC);
        if (fd < 0)
            j->temporary[0] = '\0';
    }
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Whatever the reason, a journal that cannot be locked is none.
        close(fd);
        if (j->temporary[0] != '\0')
            unlink(j->temporary);
        j->temporary[0] = '\0';
        errno = ENOLCK;
        return -1;
    }
    return fd;
}

// Readable by whoever may read the archive, writable by its owner alone;
// root's journal of a user's archive belongs to that user, so that the
// user's own runs trust it. Best effort: a journal this run could not hand
// over is still trusted by every run that may write the archive.
void give_journal(int fd, const struct stat &archive)
{
    uid_t owner = geteuid() == 0 ? archive.st_uid : static_cast<uid_t>(-1);
    if (fchown(fd, owner, archive.st_gid) != 0 && fchown(fd, owner, static_cast<gid_t>(-1)) != 0) {
        // Stays this user's.
    }
    if (fchmod(fd, 0600 | (archive.st_mode & 0044)) != 0) {
        // Stays readable by its owner alone.
    }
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

// The header of the journal *j describes, with j->salt and the nonce it
// gives (into j->nonce), written over the journal's front and synced.
// fdatasync is enough: the journal has no name yet, so nothing but its
// bytes and its length (which fdatasync carries) has to reach the disk
// before it gets one.
bool write_header(const Journal *j, uint64_t *nonce)
{
    Header h = {};
    memcpy(h.magic, MAGIC, sizeof MAGIC);
    h.version = VERSION;
    fill_identity(&h, &j->names);
    h.old_length = j->old_length;
    h.new_length = j->new_length;
    h.count = j->count;
    h.table_sum = j->table_sum;
    h.data_sum = j->data_sum;
    h.before_sec = j->before.sec;
    h.before_nsec = j->before.nsec;
    h.before_size = j->before.size;
    h.salt = j->salt;
    h.count_before = j->count_before;
    h.nonce = nonce_of(h);
    h.header_sum = header_sum(h);
    char raw[HEADER_BYTES];
    memset(raw, 0, sizeof raw);
    memcpy(raw, &h, sizeof h);
    *nonce = h.nonce;
    return pwrite_all(j->fd, raw, sizeof raw, 0) && fdatasync(j->fd) == 0;
}

}  // namespace

uint64_t journal_nonce(const FileIdentity *id, off_t old_length, off_t new_length,
                       uint64_t table_sum, uint64_t data_sum, uint32_t version, uint64_t salt)
{
    uint64_t fields[10] = {id->volume,
                           id->inode,
                           id->generation,
                           static_cast<uint64_t>(id->birth_sec),
                           static_cast<uint64_t>(id->birth_nsec),
                           static_cast<uint64_t>(old_length),
                           static_cast<uint64_t>(new_length),
                           table_sum,
                           data_sum,
                           salt};
    size_t words = version == VERSION_WITHOUT_SALT ? 9 : 10;
    return checksum_of(fields, words * sizeof fields[0]) & MARK_VALUE_MAX;
}

bool journal_refused(int e)
{
    switch (e) {
    case ENOSPC: case EDQUOT: case EFBIG: case EROFS: case EACCES: case EPERM:
    case EOPNOTSUPP: case EINVAL: case EISDIR: case ENOTDIR: case ENOENT: case ENAMETOOLONG:
    case EMLINK: case EXDEV: case EWOULDBLOCK: case ENOLCK: case ENOSYS:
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

void journal_place(const char *real_path, JournalPlace *place)
{
    const char *name = base_name(real_path);
    size_t name_length = strlen(name);
    // The archive's part of the name, shortened so that the longest
    // journal name still fits a name.
    if (name_length + NAME_ADDS > NAME_LIMIT)
        name_length = NAME_LIMIT - NAME_ADDS;
    int m = snprintf(place->usual, sizeof place->usual, "%.*s%.*s%s",
                     static_cast<int>(name - real_path), real_path,
                     static_cast<int>(name_length), name, SUFFIX);
    if (!directory_of(real_path, place->dir, sizeof place->dir) || m < 0 ||
        static_cast<size_t>(m) + 13 >= sizeof place->usual)
        place->dir[0] = place->usual[0] = '\0';
}

void journal_nonce_name(const JournalPlace &place, uint64_t nonce, char *out, size_t size)
{
    // journal_place leaves room for the nonce behind the usual name.
    int n = snprintf(out, size, "%s.%012llx", place.usual,
                     static_cast<unsigned long long>(nonce & MARK_VALUE_MAX));
    if (n < 0 || static_cast<size_t>(n) >= size)
        out[0] = '\0';
}

void journal_none(Journal *j)
{
    memset(j, 0, sizeof *j);
    j->fd = -1;
    j->dir_fd = -1;
    j->count_before = COUNT_NONE;
}

JournalWrite journal_write(Journal *j, const JournalChange &c)
{
    journal_none(j);
    if (c.count > JOURNAL_STRETCHES_MAX) {
        errno = EFBIG;
        return JournalWrite::not_made;
    }
    j->fd = new_journal_file(j, *c.place);
    if (j->fd < 0)
        return JournalWrite::not_made;
    give_journal(j->fd, *c.st);
    size_t table = static_cast<size_t>(c.count) * sizeof(JournalStretch);
    JournalStretch *s = static_cast<JournalStretch *>(mem_alloc(table));
    for (int32_t i = 0; i < c.count; ++i)
        s[i] = JournalStretch{c.extents[i].offset, c.extents[i].length, 0};
    j->stretches = s;
    j->count = c.count;
    j->old_length = c.old_length;
    j->new_length = c.new_length;
    j->before = c.before;
    j->count_before = c.count_before;
    j->names = c.archive;
    CopyFault fault = save_stretches(j->fd, c, s, &j->data_sum);
    j->table_sum = checksum_of(s, table);
    JournalWrite result = fault == CopyFault::read           ? JournalWrite::archive_unreadable
                          : fault == CopyFault::short_source ? JournalWrite::archive_short
                          : fault != CopyFault::none ||
                                  (table > 0 && !pwrite_all(j->fd, s, table, HEADER_BYTES)) ||
                                  !write_header(j, &j->nonce)
                              ? JournalWrite::not_made
                              : JournalWrite::made;
    if (result != JournalWrite::made) {
        int saved = errno;
        journal_close(j);
        errno = saved;
        return result;
    }
    struct stat st;
    fstat(j->fd, &st);
    j->dir_fd = open_dir(c.place->dir);
    j->device = st.st_dev;
    j->inode = st.st_ino;
    j->owner = st.st_uid;
    return JournalWrite::made;
}

namespace {

// Gives the journal the name path: links a file without a name, renames one
// of a temporary name without replacing anything there (or, where rename
// cannot promise that, links it and removes the temporary name). 0, or -1
// with errno (EEXIST: a file of that name is there).
int name_journal(Journal *j, const char *path)
{
    if (j->temporary[0] == '\0')
        return link_unnamed(j->fd, path);
    if (renameat2(AT_FDCWD, j->temporary, AT_FDCWD, path, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (link(j->temporary, path) != 0)
        return -1;
    unlink(j->temporary);
    return 0;
}

// A fresh nonce for a journal whose nonce's name is taken: a new salt, the
// header written again and synced.
bool draw_fresh_nonce(Journal *j)
{
    j->salt = fresh_salt();
    return write_header(j, &j->nonce);
}

}  // namespace

int journal_link(Journal *j, const JournalPlace &place)
{
    if (j->dir_fd < 0) {
        errno = ENOENT;
        return -1;
    }
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s", place.usual);
    int rc = name_journal(j, path);
    // Taken: the nonce's name, and while that is taken too, a fresh nonce's.
    for (int tries = 0; rc != 0 && errno == EEXIST && tries < NONCE_TRIES; ++tries) {
        if (tries > 0 && !draw_fresh_nonce(j))
            return -1;
        journal_nonce_name(place, j->nonce, path, sizeof path);
        rc = name_journal(j, path);
    }
    if (rc != 0)
        return -1;
    snprintf(j->path, sizeof j->path, "%s", path);
    j->temporary[0] = '\0';
    if (!sync_dir(j->dir_fd)) {
        int saved = errno;
        unlink(j->path);
        j->path[0] = '\0';
        errno = saved;
        return -1;
    }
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

bool journal_check(const Journal *j, off_t size)
{
    off_t low = j->old_length < j->new_length ? j->old_length : j->new_length;
    off_t high = j->old_length < j->new_length ? j->new_length : j->old_length;
    if (size < low || size > high)
        return false;
    off_t covered = size;
    for (int32_t i = 0; i < j->count && covered < j->old_length; ++i) {
        const JournalStretch &s = j->stretches[i];
        if (s.offset + s.length <= covered)
            continue;
        if (s.offset > covered)
            return false;
        covered = s.offset + s.length;
    }
    if (covered < j->old_length)
        return false;
    Checksum data;
    checksum_start(&data);
    for (int32_t i = 0; i < j->count; ++i)
        if (sum_range(j->fd, j->stretches[i].at, j->stretches[i].length, &data) != CopyFault::none)
            return false;
    return checksum_end(&data) == j->data_sum;
}

void journal_remove(Journal *j, const struct stat *archive_now)
{
    if (j->fd < 0)
        return;
    if (archive_now != nullptr) {
        FileStamp after = stamp_of(archive_now);
        After a = {after.sec, after.nsec, after.size, 0};
        a.sum = after_sum(a);
        if (!pwrite_all(j->fd, &a, sizeof a, AFTER_AT)) {
            // Readers that hold it then read the archive again from the start.
        }
    }
    // No sync of the directory: a name that comes back after a crash
    // stands beside an archive whose mark is gone, and such a journal is
    // never applied; the next writer that finds it at the usual name
    // removes it.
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
    // A temporary name is no journal's name: it goes with the file.
    if (j->temporary[0] != '\0')
        unlink(j->temporary);
    if (j->fd >= 0)
        close(j->fd);
    if (j->dir_fd >= 0)
        close(j->dir_fd);
    free(j->stretches);
    journal_none(j);
}

namespace {

// Whether a journal of this status may decide what the archive becomes:
// its owner could write the archive itself. Its owner is root, the
// archive's, the running user's, or the archive lets everyone write it; or
// the archive lets its group write it and the journal carries that group,
// which only a member of the group (or root) can give a file, except where
// the directory gives its group to every file made in it and anyone may
// make files there.
bool may_write(const struct stat &journal, const struct stat &archive, const char *path)
{
    uid_t uid = journal.st_uid;
    if (uid == 0 || uid == archive.st_uid || uid == geteuid() || (archive.st_mode & S_IWOTH))
        return true;
    if (!(archive.st_mode & S_IWGRP) || journal.st_gid != archive.st_gid)
        return false;
    char dir[PATH_MAX];
    struct stat d;
    if (!directory_of(path, dir, sizeof dir) || stat(dir, &d) != 0)
        return false;
    return !((d.st_mode & S_ISGID) && (d.st_mode & S_IWOTH));
}

// Opens the file at path without following a link or waiting on a FIFO;
// open on *fd with *st filled when it may be a journal of the archive
// (change), else what it is.
JournalLook open_checked(const char *path, const struct stat &archive, int *fd, struct stat *st)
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
    else if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || (st->st_mode & 022) != 0)
        look = JournalLook::foreign;
    else if (!may_write(*st, archive, path))
        look = JournalLook::untrusted;
    if (look != JournalLook::change && look != JournalLook::untrusted)
        close(*fd);
    return look;
}

// The header of the journal open on fd into *h and *j: false when it does
// not check (its checksum, the nonce its fields give, its version).
bool read_header(int fd, Header *h, Journal *j)
{
    char raw[HEADER_BYTES];
    if (pread(fd, raw, sizeof raw, 0) != HEADER_BYTES)
        return false;
    memcpy(h, raw, sizeof *h);
    if (memcmp(h->magic, MAGIC, sizeof MAGIC) != 0)
        return false;
    if (h->version == VERSION_WITHOUT_SALT) {
        uint64_t sum;
        memcpy(&sum, raw + V2_SUM_AT, sizeof sum);
        if (sum != checksum_of(raw, V2_SUM_AT))
            return false;
        h->salt = 0;
        h->count_before = COUNT_NONE;
    } else if (h->version != VERSION || h->header_sum != header_sum(*h)) {
        return false;
    }
    if ((h->flags & ~(FLAG_GENERATION | FLAG_BIRTH)) != 0 || h->nonce != nonce_of(*h))
        return false;
    FileIdentity names = {h->volume, h->inode, h->generation, h->birth_sec, h->birth_nsec, 0};
    if (h->flags & FLAG_GENERATION)
        names.known |= IDENTITY_GENERATION;
    if (h->flags & FLAG_BIRTH)
        names.known |= IDENTITY_BIRTH;
    j->names = names;
    j->nonce = h->nonce;
    j->salt = h->salt;
    j->old_length = h->old_length;
    j->new_length = h->new_length;
    j->data_sum = h->data_sum;
    j->table_sum = h->table_sum;
    j->before = FileStamp{h->before_sec, h->before_nsec, h->before_size};
    j->count_before = h->count_before < 0 ? COUNT_NONE : h->count_before;
    return true;
}

// The table of stretches into *j: within the journal, in order, not
// overlapping, each within the old length (compared so that nothing can
// overflow), and of a size that fits in memory on every host.
bool read_table(const struct stat &st, const Header &h, Journal *j)
{
    int64_t max_count = (st.st_size - HEADER_BYTES) / static_cast<int64_t>(sizeof(JournalStretch));
    if (h.count < 0 || h.count > max_count || h.count > JOURNAL_STRETCHES_MAX ||
        h.old_length < MAGIC_SIZE || h.new_length < MAGIC_SIZE)
        return false;
    size_t table = static_cast<size_t>(h.count) * sizeof(JournalStretch);
    JournalStretch *s = static_cast<JournalStretch *>(mem_alloc(table));
    j->stretches = s;
    if ((table > 0 && pread(j->fd, s, table, HEADER_BYTES) != static_cast<ssize_t>(table)) ||
        checksum_of(s, table) != h.table_sum)
        return false;
    off_t table_end = HEADER_BYTES + static_cast<off_t>(table);
    off_t next = MAGIC_SIZE;
    for (int64_t i = 0; i < h.count; ++i) {
        if (s[i].offset < next || s[i].offset > h.old_length || s[i].length <= 0 ||
            s[i].length > h.old_length - s[i].offset || s[i].at < table_end ||
            s[i].at > st.st_size || s[i].length > st.st_size - s[i].at)
            return false;
        next = s[i].offset + s[i].length;
    }
    j->count = static_cast<int32_t>(h.count);
    return true;
}

}  // namespace

JournalLook journal_look(const char *path, const struct stat &archive, Journal *j)
{
    journal_none(j);
    snprintf(j->path, sizeof j->path, "%s", path);
    int fd;
    struct stat st;
    JournalLook look = open_checked(path, archive, &fd, &st);
    if (look != JournalLook::change && look != JournalLook::untrusted)
        return look;
    j->fd = fd;
    j->device = st.st_dev;
    j->inode = st.st_ino;
    j->owner = st.st_uid;
    Header h;
    bool header = read_header(fd, &h, j);
    if (look == JournalLook::untrusted) {
        // What it says is read for the message only; it is never used.
        return look;
    }
    return header && read_table(st, h, j) ? JournalLook::change : JournalLook::damaged;
}

JournalLook journal_of_mark(const JournalPlace &place, uint64_t nonce,
                            const struct stat &archive, Journal *j)
{
    char other[PATH_MAX];
    journal_nonce_name(place, nonce, other, sizeof other);
    const char *names[2] = {place.usual, other};
    JournalLook best = JournalLook::none;
    int unreadable = 0;
    journal_none(j);
    for (const char *path : names) {
        Journal found;
        JournalLook look = journal_look(path, archive, &found);
        if (look == JournalLook::unreadable)
            unreadable = errno;
        bool ours = look == JournalLook::change && found.nonce == nonce;
        // A file that cannot be checked counts only under the nonce's own
        // name, or where nothing better turns up.
        bool doubtful = (look == JournalLook::untrusted && found.nonce == nonce) ||
                        look == JournalLook::damaged || look == JournalLook::unreadable;
        if (ours || (doubtful && (best == JournalLook::none || path == other))) {
            journal_close(j);
            *j = found;
            best = look;
            if (ours)
                return look;
        } else {
            journal_close(&found);
        }
    }
    // An unreadable one is reported with the reason its open gave.
    if (best == JournalLook::unreadable)
        errno = unreadable;
    return best;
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

bool journal_covers_any(const Journal *j, off_t offset, int64_t length)
{
    for (int32_t i = 0; i < j->count; ++i) {
        const JournalStretch &s = j->stretches[i];
        if (s.offset < offset + length && offset < s.offset + s.length)
            return true;
    }
    return false;
}
