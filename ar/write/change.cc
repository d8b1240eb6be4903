// The order of a change, top to bottom. Whatever ends a run, and whoever
// reads or writes the archive meanwhile, every run sees the old archive or
// the new one.
//
// A change in place (change_begin, then the caller's writes, then
// change_commit):
//
//   1. journal_write: the journal, an unnamed file beside the archive,
//      written whole (the archive's identity, a fresh nonce, the archive's
//      stamp, its old and new length, the old bytes of every stretch the
//      change overwrites) and synced (1st sync). fdatasync is enough: a
//      file without a name has nothing but its bytes and length to bring
//      to the disk.
//   2. journal_link: the journal gets its name; the directory is synced
//      (2nd sync). From here to step 7 signals are held back.
//   3. mark_archive: the archive's magic becomes the mark "!~" with the
//      nonce, written so that its change time moves, and synced (3rd sync):
//      the mark is on the disk before any other byte of the archive
//      changes, so a crash leaves either the old archive unmarked or a
//      marked archive and its journal.
//   4. the caller changes the archive (ar/write/rebuild.cc, ar/write/ops.cc).
//   5. change_commit: the archive is synced (4th sync).
//   6. the magic is written back over the mark and synced (5th sync): the
//      last durable write of the change, and its commit.
//   7. journal_remove: the stamp the change ended with goes into the
//      journal for readers that hold it open, and the journal's name goes,
//      with no sync: a journal that comes back after a crash stands beside
//      an archive without the mark, and such a journal is never applied.
//
// An append (nothing within the old length is overwritten) keeps no
// journal: the mark "!+" holds the old length, and cutting the archive back
// to it undoes the append. Steps 3 to 6 only, three syncs, all of the
// archive, and no directory is touched. Where no journal can be made (the
// directory cannot be written or is full, unnamed files are refused, the
// name would be too long, the file-size limit) a change in place has the
// mark alone, "!-": the run still undoes what it sees fail from its own
// undo spool, and a crash leaves that mark, which every run then reports.
//
// A sync that fails may have dropped what it did not write, so from the
// commit's first sync on a failure undoes the whole change, whatever the
// change's own undo would have kept.
//
// A new archive (archive_create) is an unnamed file that gets its name at
// the commit: its journal of creation (synced, named) makes other runs that
// would make it wait; the archive is synced, named, the directory synced,
// and the journal of creation removed. After a crash the archive is whole
// or missing.
//
// The undo (change_failed) is the one route by which a fatal report puts
// the archive back: from the journal, from the change's own undo, by
// cutting an append back, or, for a new archive, by naming it with its
// magic alone; then the mark is cleared. Its steps are those the next run
// takes for a change that stopped (ar/safety/undo.h).
#include "ar/write/change.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ar/base/failure.h"
#include "ar/base/fileio.h"
#include "ar/base/format.h"
#include "ar/base/guard.h"
#include "ar/base/options.h"
#include "ar/safety/count.h"
#include "ar/safety/lock.h"
#include "ar/safety/paths.h"
#include "ar/safety/recover.h"
#include "ar/safety/undo.h"

namespace {

// How long the mark of a change in place waits at most for the change time
// to move (a whole second and more where times have whole seconds).
constexpr time_t STAMP_WAIT_SECONDS = 3;
// Rounds of finding a file under the journal's name.
constexpr int NAME_TRIES = 100;

enum class Kind {
    none,
    creation,   // a new archive, unnamed until the commit
    journaled,  // marked "!~", with its journal
    marked,     // marked "!~", no journal could be made
    append,     // marked "!+"
};

// The change under way.
struct Change {
    Kind kind;
    Archive *ar;
    off_t old_length;
    Undo own;               // its own undo, pushed above its own entry; step null: none
    char mark[MAGIC_SIZE];  // what the archive's first bytes hold meanwhile
} change = {Kind::none, nullptr, 0, {nullptr, nullptr}, {}};

bool change_undo(void *);
constexpr Undo CHANGE_UNDO = {change_undo, nullptr};

// Writes the mark so that the archive's change time moves past before: a
// reader that saw before must see that the archive was written, also where
// the file system stamps times with a clock coarser than the change is
// short. Then syncs it.
void mark_archive(const Archive *ar, Opening kind, uint64_t value, const FileStamp &before)
{
    int fd = ar->fd;
    char mark[MAGIC_SIZE];
    mark_make(mark, kind, value);
    // Readers tell a change by the archive's stamp. An append moves the
    // length; a change in place may keep it, so its mark is written again
    // until the change time has visibly moved: where times have whole
    // seconds, into the next second of the clock file times follow.
    // A change in place is counted before its first write (readers read
    // the count after the mark: ar/archive/view.cc).
    if (kind != Opening::append && !change_count_add(fd))
        error(ar->path);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (!pwrite_all(fd, mark, MAGIC_SIZE, 0))
            error(ar->path);
        struct stat st;
        if (fstat(fd, &st) != 0)
            error(ar->path);
        FileStamp now = stamp_of(&st);
        if (kind == Opening::append || now.sec != before.sec || now.nsec != before.nsec)
            break;
        struct timespec wall, mono;
        clock_gettime(CLOCK_REALTIME_COARSE, &wall);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        if (mono.tv_sec - start.tv_sec > STAMP_WAIT_SECONDS)
            break;  // a file system whose times do not move at all
        struct timespec tick = {0, 1000000};
        if (wall.tv_sec <= now.sec)
            tick.tv_nsec += 999999999 - wall.tv_nsec;
        if (tick.tv_nsec > 999999999) {
            tick.tv_sec = 1;
            tick.tv_nsec -= 1000000000;
        }
        nanosleep(&tick, nullptr);
    }
    if (fdatasync(fd) != 0)
        error(ar->path);
}

// Names an unnamed archive and makes the name durable. 0, or -1 with errno.
int name_archive(Archive *ar)
{
    if (link_unnamed(ar->fd, ar->pending_name) != 0)
        return -1;
    ar->unnamed = false;
    char dir[PATH_MAX];
    if (!directory_of(ar->pending_name, dir, sizeof dir))
        return 0;
    int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return 0;
    int rc = fsync(dir_fd) == 0 || errno == EINVAL || errno == EROFS ? 0 : -1;
    close(dir_fd);
    return rc;
}

void end_change()
{
    change = Change{Kind::none, nullptr, 0, {nullptr, nullptr}, {}};
}

// The change's entry in this run's undo. Where the change has an undo of
// its own, that runs first, as the entry above, and this one runs only once
// it has made the archive whole: it then clears the mark (a new archive
// gets its name). Otherwise it undoes the whole change itself. Best
// effort: what it cannot put back stays marked, for the next run.
bool change_undo(void *)
{
    Change c = change;
    end_change();
    Archive *ar = c.ar;
    bool own = c.own.step != nullptr;
    bool whole = true;
    switch (c.kind) {
    case Kind::none:
        break;
    case Kind::creation:
        // Named with its whole members (its own undo cut it back to them),
        // or as it would have been at the start: its magic alone.
        if (own || undo_cut_back(ar->fd, MAGIC_SIZE))
            name_archive(ar);
        journal_remove(&ar->journal, nullptr);
        break;
    case Kind::journaled:
        whole = undo_from_journal(ar->fd, &ar->journal, c.mark);
        break;
    case Kind::marked:
        whole = undo_clear_mark(ar->fd, c.mark);
        break;
    case Kind::append:
        whole = (own || undo_cut_back(ar->fd, c.old_length)) && undo_clear_mark(ar->fd, c.mark);
        break;
    }
    // Signals stay held: the report follows, and the run ends with it.
    return whole;
}

void start(Kind kind, Archive *ar)
{
    guard_begin();
    change = Change{kind, ar, ar->length, {nullptr, nullptr}, {}};
    undo_push(CHANGE_UNDO);
}

// The change's own undo is no longer the one that fits.
void drop_own_undo()
{
    if (change.own.step != nullptr)
        undo_drop(change.own);
    change.own = Undo{nullptr, nullptr};
}

// Steps 1 and 2: a journal under its name, or none.
bool make_journal(Archive *ar, Journal *j, const FileStamp &before, off_t new_length,
                  const JournalExtent *extents, int32_t count)
{
    if (ar->journal_path[0] == '\0')
        return false;
    JournalChange c = {ar->fd, ar->identity, ar->journal_dir, before, ar->length, new_length,
                       extents, count};
    switch (journal_write(j, c)) {
    case JournalWrite::made:
        break;
    case JournalWrite::not_made:
        if (!journal_refused(errno))
            error(ar->path);
        return false;
    case JournalWrite::archive_unreadable:
        error(ar->path);
    case JournalWrite::archive_short:
        bad_format(ar->path);
    }
    guard_begin();
    for (int tries = 0;; ++tries) {
        if (journal_link(j, ar->journal_path) == 0)
            return true;
        if (errno != EEXIST || tries == NAME_TRIES) {
            int saved = errno;
            journal_close(j);
            guard_end();
            errno = saved;
            if (!journal_refused(saved))
                error(ar->path);
            return false;
        }
        struct stat st;
        if (fstat(ar->fd, &st) != 0)
            error(ar->path);
        journal_name_free(ar->path, ar->journal_path, ar->fd, st.st_uid);
    }
}

}  // namespace

bool archive_create(Archive *ar)
{
    const char *where = creation_path(ar->path);
    find_journal_place(where, false, ar->journal_path, ar->journal_dir);
    char dir[PATH_MAX];
    // The file is named through /proc at the end; without it, the plain way.
    int fd = -1;
    if (directory_of(where, dir, sizeof dir) && access("/proc/self/fd", F_OK) == 0)
        fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
        fd = open(where, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                return false;
            error(ar->path);
        }
        warn_creating(ar);
        // Locked before it holds its magic: a run that opens it meanwhile
        // waits for the lock and then finds an archive.
        if (lock_take(fd) != 0)
            error(ar->path);
        if (!write_all(fd, ARCHIVE_MAGIC, MAGIC_SIZE)) {
            // A file this run made but could not give its magic is no
            // archive; it goes, so the failed run leaves nothing behind.
            int saved = errno;
            unlink(where);
            errno = saved;
            error(ar->path);
        }
        archive_adopt(ar, fd);
        return true;
    }
    if (!write_all(fd, ARCHIVE_MAGIC, MAGIC_SIZE)) {
        // Report as the plain way does: the file was made, its magic was not.
        int saved = errno;
        warn_creating(ar);
        errno = saved;
        error(ar->path);
    }
    if (lock_take(fd) != 0)
        error(ar->path);
    struct stat st;
    if (fstat(fd, &st) != 0)
        error(ar->path);
    FileIdentity id;
    identity_of(fd, &st, &id);
    // Signals are held from the journal of creation's name to the commit.
    guard_begin();
    if (ar->journal_path[0] != '\0') {
        for (int tries = 0;; ++tries) {
            int rc = journal_begin_creation(&ar->journal, ar->journal_path, ar->journal_dir, &id);
            if (rc == 2)
                error(ar->path);
            if (rc >= 0)
                break;
            // Another run is making this archive, or one that did left its
            // journal: wait for it, then look again.
            if (journal_name_free(ar->path, ar->journal_path, -1, geteuid())) {
                // Its maker finished, or stopped: the archive may be there now.
                close(fd);
                guard_end();
                return false;
            }
            if (tries == NAME_TRIES) {
                errno = EAGAIN;
                error(ar->path);
            }
        }
    }
    // Another run may have made the archive and removed its journal between
    // this run's look and its journal: then it is there now.
    struct stat there;
    if (lstat(where, &there) == 0) {
        journal_remove(&ar->journal, nullptr);
        close(fd);
        guard_end();
        return false;
    }
    snprintf(ar->pending_name, sizeof ar->pending_name, "%s", where);
    ar->unnamed = true;
    warn_creating(ar);
    Journal creation = ar->journal;
    archive_adopt(ar, fd);
    ar->journal = creation;
    ar->unnamed = true;
    change = Change{Kind::creation, ar, MAGIC_SIZE, {nullptr, nullptr}, {}};
    undo_push(CHANGE_UNDO);
    return true;
}

void change_begin(Archive *ar, off_t new_length, const JournalExtent *extents, int32_t count)
{
    // What the archive held is about to change.
    archive_forget_window();
    if (change.kind != Kind::none)
        return;
    struct stat st;
    if (fstat(ar->fd, &st) != 0)
        error(ar->path);
    FileStamp before = stamp_of(&st);
    ar->length = st.st_size;
    if (count == 0 && new_length >= ar->length &&
        static_cast<uint64_t>(ar->length) <= MARK_VALUE_MAX) {
        start(Kind::append, ar);
        mark_make(change.mark, Opening::append, static_cast<uint64_t>(ar->length));
        mark_archive(ar, Opening::append, static_cast<uint64_t>(ar->length), before);
        return;
    }
    Journal j;
    bool journaled = make_journal(ar, &j, before, new_length, extents, count);
    // Without a journal the mark's value ties it to nothing: it only checks.
    uint64_t nonce = journaled ? j.nonce
                               : mark_unjournaled_value(static_cast<uint32_t>(journal_nonce(
                                     &ar->identity, ar->length, new_length, 0, 0)));
    if (journaled) {
        // make_journal holds signals from the name on; the change's own
        // hold takes it over.
        ar->journal = j;
        start(Kind::journaled, ar);
        guard_end();
    } else {
        start(Kind::marked, ar);
    }
    Opening kind = journaled ? Opening::journaled : Opening::unjournaled;
    mark_make(change.mark, kind, nonce);
    mark_archive(ar, kind, nonce, before);
}

void change_own_undo(Undo undo)
{
    drop_own_undo();
    change.own = undo;
    undo_push(undo);
}

bool change_under_way()
{
    return change.kind != Kind::none;
}

void change_commit(Archive *ar)
{
    Kind kind = change.kind;
    if (kind == Kind::none)
        return;
    // A sync that fails may have dropped what it did not write: from here
    // on a failure undoes the whole change, whatever its own undo would
    // keep (the whole members of an append so far).
    if (kind == Kind::creation || kind == Kind::append)
        drop_own_undo();
    if (kind == Kind::creation) {
        if ((fdatasync(ar->fd) != 0 && errno != EINVAL) || name_archive(ar) != 0)
            error(ar->path);
        drop_own_undo();
        undo_drop(CHANGE_UNDO);
        end_change();
        journal_remove(&ar->journal, nullptr);
        guard_end();
        return;
    }
    // Steps 5 and 6.
    if (fdatasync(ar->fd) != 0 || !undo_clear_mark(ar->fd, change.mark))
        error(ar->path);
    drop_own_undo();
    undo_drop(CHANGE_UNDO);
    end_change();
    // Step 7.
    struct stat st;
    if (ar->journal.fd >= 0) {
        if (fstat(ar->fd, &st) == 0) {
            FileStamp after = stamp_of(&st);
            journal_remove(&ar->journal, &after);
        } else {
            journal_remove(&ar->journal, nullptr);
        }
    }
    if (fstat(ar->fd, &st) == 0)
        ar->length = st.st_size;
    guard_end();
}
