// The order of a change, top to bottom. Whatever ends a run, and whoever
// reads or writes the archive meanwhile, every run sees the old archive or
// the new one.
//
// A change in place (change_begin, then the caller's writes, then
// change_commit):
//
//   1. the count: an archive that has no count of changes in place gets
//      one (0) where the file system keeps it; the count is read, and
//      written again unchanged to prove that it can be moved; where it
//      cannot, the change goes by the change time instead.
//   2. journal_write: the journal, a file without a name beside the
//      archive, written whole (the archive's identity, its stamp and count,
//      its old and new length, the old bytes of every stretch the change
//      overwrites, the nonce) and synced (1st sync).
//   3. journal_link: the journal gets its name, the usual one or its
//      nonce's; the directory is synced (2nd sync). From here to step 8
//      signals are held back.
//   4. mark_archive: the archive's magic becomes the mark "!~" with the
//      nonce, and is synced (3rd sync): the mark is on the disk before any
//      other byte of the archive changes, so a crash leaves either the old
//      archive unmarked or a marked archive and its journal. Where the
//      archive keeps no count, the mark is written until the change time
//      has visibly moved, so that readers that go by it see the change.
//   5. the caller changes the archive (ar/write/rebuild.cc, ar/write/ops.cc).
//   6. change_commit: the archive is synced (4th sync); the count moves on.
//   7. the magic is written back over the mark and synced (5th sync): the
//      last durable write of the change, and its commit.
//   8. journal_remove: the stamp the change ended with goes into the
//      journal for readers that hold it open, and the journal's name goes,
//      with no sync: a journal that comes back after a crash stands beside
//      an archive without the mark, and such a journal is never applied;
//      the next writer removes it from the usual name.
//
// An append (nothing within the old length is overwritten) keeps no
// journal and moves no count: the mark "!+" holds the old length, and
// cutting the archive back to it undoes the append. Steps 4 to 7 only,
// three syncs, all of the archive, and no directory is touched. Where no
// journal can be made (the directory cannot be written or is full, the
// file-size limit) a change in place has the mark alone, "!-": the run
// still undoes what it sees fail from its own undo spool, and a crash
// leaves that mark, which every run then reports.
//
// A sync that fails may have dropped what it did not write, so from the
// commit's first sync on a failure undoes the whole change, whatever the
// change's own undo would have kept.
//
// A new archive (archive_create) is made as a file without a name, locked,
// given the count 0 and the mark "!*" (synced), and only then named: the
// name is taken by exactly one run (the others open the archive and wait
// for its lock, then find it made), and it never leads to an empty file.
// Readers take a marked new archive for a missing one. Its members are
// written, the archive synced, the magic written over the mark and synced,
// and the directory synced. After a crash the archive is whole, or missing:
// the next run removes what a making that stopped left.
//
// The undo (change_undo) is the change's entry in this run's undo
// (ar/base/failure.h): from the journal, from the change's own undo, by
// cutting an append back, or, for a new archive, by cutting it back to its
// magic; then the mark is cleared. Its steps are those the next run takes
// for a change that stopped (ar/safety/undo.h).
#include "ar/write/change.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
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
#include "ar/safety/undo.h"

namespace {

// How long the mark of a change in place waits at most for the change time
// to move (a whole second and more where times have whole seconds).
constexpr time_t STAMP_WAIT_SECONDS = 3;

enum class Kind {
    none,
    creation,   // a new archive, marked "!*" until it commits
    journaled,  // marked "!~", with its journal
    marked,     // marked "!-", no journal could be made
    append,     // marked "!+"
};

// The change under way.
struct Change {
    Kind kind;
    Archive *ar;
    off_t old_length;
    bool counted;           // the archive's count moves on at the end
    Undo own;               // its own undo, pushed above its own entry; step null: none
    char mark[MAGIC_SIZE];  // what the archive's first bytes hold meanwhile
} change = {Kind::none, nullptr, 0, false, {nullptr, nullptr}, {}};

bool change_undo(void *);
constexpr Undo CHANGE_UNDO = {change_undo, nullptr};

// Waits, if the change time has not moved past before yet, until the
// clock has (into the next second where times have whole seconds), and
// writes the mark again: then it has moved.
bool move_time_past(int fd, const char *mark, const FileStamp &before)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            return false;
        FileStamp now = stamp_of(&st);
        if (now.sec != before.sec || now.nsec != before.nsec)
            return true;
        struct timespec wall, mono;
        clock_gettime(CLOCK_REALTIME_COARSE, &wall);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        if (mono.tv_sec - start.tv_sec > STAMP_WAIT_SECONDS)
            return true;  // a file system whose times do not move at all
        struct timespec tick = {0, 1000000};
        if (wall.tv_sec <= now.sec)
            tick.tv_nsec += 999999999 - wall.tv_nsec;
        if (tick.tv_nsec > 999999999) {
            tick.tv_sec = 1;
            tick.tv_nsec -= 1000000000;
        }
        nanosleep(&tick, nullptr);
        if (!pwrite_all(fd, mark, MAGIC_SIZE, 0))
            return false;
    }
}

// Step 4: the mark, written (where readers go by the change time, until
// that has visibly moved past before) and synced.
void mark_archive(const Archive *ar, const char *mark, bool move_time, const FileStamp &before)
{
    if (!pwrite_all(ar->fd, mark, MAGIC_SIZE, 0) ||
        (move_time && !move_time_past(ar->fd, mark, before)) || fdatasync(ar->fd) != 0)
        error(ar->path);
}

// Syncs the directory of the archive's name: its name is as durable as
// its bytes. False, with errno, where that failed.
bool sync_name(const Archive *ar)
{
    char dir[PATH_MAX];
    if (!directory_of(creation_path(ar->path), dir, sizeof dir))
        return true;
    int dir_fd = open_dir(dir);
    if (dir_fd < 0)
        return true;
    bool ok = sync_dir(dir_fd);
    int saved = errno;
    close(dir_fd);
    errno = saved;
    return ok;
}

void end_change()
{
    change = Change{Kind::none, nullptr, 0, false, {nullptr, nullptr}, {}};
}

// The change's entry in this run's undo. Where the change has an undo of
// its own, that runs first, as the entry above, and this one runs only once
// it has made the archive whole: it then clears the mark. Otherwise it
// undoes the whole change itself. Best effort: what it cannot put back
// stays marked, for the next run.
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
        // Left with its whole members (its own undo cut it back to them),
        // or as it would have been at the start: its magic alone.
        whole = (own || undo_cut_back(ar->fd, MAGIC_SIZE)) && undo_clear_mark(ar->fd, c.mark) &&
                sync_name(ar);
        break;
    case Kind::journaled:
        whole = undo_from_journal(ar->fd, &ar->journal, c.mark);
        break;
    case Kind::marked:
        whole = undo_clear_mark_counted(ar->fd, c.mark, c.counted);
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
    change = Change{kind, ar, ar->length, false, {nullptr, nullptr}, {}};
    undo_push(CHANGE_UNDO);
}

// The change's own undo is no longer the one that fits.
void drop_own_undo()
{
    if (change.own.step != nullptr)
        undo_drop(change.own);
    change.own = Undo{nullptr, nullptr};
}

// Steps 2 and 3: a journal under its name, or none. On return with true,
// signals are held back.
bool make_journal(Archive *ar, Journal *j, const JournalChange &c)
{
    if (ar->place.dir[0] == '\0')
        return false;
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
    if (journal_link(j, ar->place) == 0)
        return true;
    int saved = errno;
    journal_close(j);
    guard_end();
    errno = saved;
    if (!journal_refused(saved))
        error(ar->path);
    return false;
}

// The number a mark without a number of its own carries: one that tells
// this change from another.
uint64_t fresh_mark_value()
{
    uint32_t id = 0;
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof id))
        id = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(time(nullptr));
    return mark_checked_value(id);
}

// A new archive's file at where, locked: without a name where the file
// system makes such files (*unnamed), else made there exclusively. -1 when
// another run made the archive first (EEXIST); other failures end the run.
int new_archive_file(const Archive *ar, const char *where, bool *unnamed)
{
    char dir[PATH_MAX];
    int fd = -1;
    *unnamed = false;
    // A file without a name is named through /proc; without it, the plain way.
    if (directory_of(where, dir, sizeof dir) && access("/proc/self/fd", F_OK) == 0) {
        fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        *unnamed = fd >= 0;
    }
    if (fd < 0)
        fd = open(where, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST)
            return -1;
        error(ar->path);
    }
    // Locked before it has a name, or a mark: a run that opens it meanwhile
    // waits for the lock and then finds it made.
    if (lock_take(fd) != 0)
        error(ar->path);
    return fd;
}

}  // namespace

bool archive_create(Archive *ar)
{
    const char *where = creation_path(ar->path);
    find_journal_place(where, false, &ar->place);
    // Signals are held from the moment the archive could have a name to
    // the commit.
    guard_begin();
    bool unnamed = false;
    int fd = new_archive_file(ar, where, &unnamed);
    if (fd < 0) {
        guard_end();
        return false;
    }
    count_start(fd);
    char mark[MAGIC_SIZE];
    mark_make(mark, Opening::creation, fresh_mark_value());
    // Synced before the name, which must never lead to an empty file.
    if (!pwrite_all(fd, mark, MAGIC_SIZE, 0) || fdatasync(fd) != 0) {
        int saved = errno;
        if (!unnamed)
            unlink(where);
        errno = saved;
        error(ar->path);
    }
    if (unnamed && link_unnamed(fd, where) != 0) {
        if (errno != EEXIST)
            error(ar->path);
        // Another run made it meanwhile: it is opened now.
        close(fd);
        guard_end();
        return false;
    }
    warn_creating(ar);
    archive_adopt(ar, fd);
    change = Change{Kind::creation, ar, MAGIC_SIZE, false, {nullptr, nullptr}, {}};
    memcpy(change.mark, mark, MAGIC_SIZE);
    undo_push(CHANGE_UNDO);
    return true;
}

void change_begin(Archive *ar, off_t new_length, const JournalExtent *extents, int32_t count)
{
    // What the archive held is about to change.
    archive_forget_window();
    if (change.kind != Kind::none)
        return;
    // The archive as readers that go by the change time last saw it, before
    // this change touches even its count.
    struct stat st;
    if (fstat(ar->fd, &st) != 0)
        error(ar->path);
    FileStamp before = stamp_of(&st);
    ar->length = st.st_size;
    // An archive without a count gets one: its changes in place are
    // counted from now on, and readers go by the count.
    int64_t archive_count = count_start(ar->fd);
    if (count == 0 && new_length >= ar->length &&
        static_cast<uint64_t>(ar->length) <= MARK_VALUE_MAX) {
        start(Kind::append, ar);
        mark_make(change.mark, Opening::append, static_cast<uint64_t>(ar->length));
        mark_archive(ar, change.mark, false, before);
        return;
    }
    // Step 1.
    bool counted = archive_count != COUNT_NONE && count_ready(ar->fd, archive_count);
    JournalChange c = {ar->fd,          ar->identity, &st,       &ar->place, before,
                       counted ? archive_count : COUNT_NONE, ar->length, new_length,
                       extents,         count};
    Journal j;
    bool journaled = make_journal(ar, &j, c);
    if (journaled) {
        // make_journal holds signals from the name on; the change's own
        // hold takes it over.
        ar->journal = j;
        start(Kind::journaled, ar);
        guard_end();
    } else {
        start(Kind::marked, ar);
    }
    change.counted = counted;
    // Without a journal the mark's value ties it to nothing: it only checks.
    mark_make(change.mark, journaled ? Opening::journaled : Opening::unjournaled,
              journaled ? j.nonce : fresh_mark_value());
    mark_archive(ar, change.mark, !counted, before);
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
    // Steps 6 and 7; for a new archive, its name made durable too.
    bool in_place = kind == Kind::journaled || kind == Kind::marked;
    bool synced = fdatasync(ar->fd) == 0 || (kind == Kind::creation && errno == EINVAL);
    if (!synced ||
        !(in_place ? undo_clear_mark_counted(ar->fd, change.mark, change.counted)
                   : undo_clear_mark(ar->fd, change.mark)) ||
        (kind == Kind::creation && !sync_name(ar)))
        error(ar->path);
    drop_own_undo();
    undo_drop(CHANGE_UNDO);
    end_change();
    // Step 8.
    struct stat st;
    bool known = fstat(ar->fd, &st) == 0;
    journal_remove(&ar->journal, known ? &st : nullptr);
    if (known)
        ar->length = st.st_size;
    guard_end();
}
