// Recovery. A change marks the archive before its first byte changes and
// writes the magic back as its last durable write (ar/write/change.cc), so
// what a run finds tells what happened. Each row is one function here, and
// each decides from what the mark and the journal carry, never from where
// the files sit (a move, a copy, a restore or a remount changes that):
//
//   the magic (whole_archive)        no change is under way. A journal at
//                                    the usual name that is spent goes: it
//                                    names this very file and its maker is
//                                    gone (a change that committed, or
//                                    never began writing, before it could
//                                    remove it). Nothing else there counts.
//   "!~" and the journal whose nonce a change stopped part-way: undone
//   it carries (change_stopped)      from that journal, found under the
//                                    usual name or its nonce's. Without it
//                                    (a second name, a journal moved away)
//                                    nothing here can undo the change, and
//                                    the run says so; a damaged journal, or
//                                    one of an owner who may not write the
//                                    archive, is named as such.
//   "!-" (change_without_journal)    a change for which no journal could be
//                                    made stopped: the archive may be
//                                    damaged, and the run says so.
//   "!+" (append_stopped)            an append stopped: cut back to the old
//                                    length the mark holds, once the
//                                    members up to it check. Otherwise the
//                                    file is no archive and stays as it is.
//   "!*" (creation_stopped)          an archive being made: it did not
//                                    exist before, so it is missing still;
//                                    a writer removes what a stopped making
//                                    left.
//
// A journal's maker holds its flock: until it is gone a writer waits for
// it, and a reader reads the old archive through the journal, once it has
// checked it as an undo would. A reader undoes only through a descriptor
// of its own, opened for writing, locked, and proven the same file as the
// one it looked at.
//
// A writer looks under the archive's lock, so what it sees stays put. A
// reader looks without it: by the time it acts, the change it saw may have
// ended and another begun. So a reader acts on nothing it saw unlocked.
// Before it writes it takes the lock and looks again under it; before it
// ends the run for what it saw, it looks a second time, and goes by that
// look where the archive moved on.
#include "ar/safety/recover.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "ar/base/failure.h"
#include "ar/safety/count.h"
#include "ar/safety/lock.h"
#include "ar/safety/undo.h"

namespace {

// Rounds of looking again after a journal went or a maker finished.
constexpr int ROUNDS_MAX = 100;

// One run's recovery: what it looks through, what it undoes through, and
// what it saw at the last look.
struct Recovery {
    const char *archive;  // its name as typed, for messages and the reader's second open
    int fd;
    int rw;  // a reader's own descriptor for undoing; -1 until it has one
    Role role;
    const JournalPlace *place;  // null where no journal can be kept
    Found *found;
    struct stat st;
    Opening opening;
    uint64_t value;
    int64_t count;
    bool short_file;
    char first[MAGIC_SIZE];
};

// What a row did: recovered something or waited (look again), or found
// what the run reads.
enum class Step { again, done };

// Whether all len bytes at offset could be read.
bool read_whole(int fd, char *buf, size_t len, off_t offset)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, buf + done, len - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

ssize_t read_first(int fd, char *first)
{
    ssize_t got;
    do {
        got = pread(fd, first, MAGIC_SIZE, 0);
    } while (got < 0 && errno == EINTR);
    return got;
}

bool writes(const Recovery &r)
{
    return r.role != Role::reader;
}

// Whether the journal's maker is gone: its lock can be had.
bool maker_gone(const Journal *j)
{
    return flock(j->fd, LOCK_EX | LOCK_NB) == 0;
}

// Waits until the journal's maker is gone, then lets it go.
void wait_for_maker(Journal *j, const char *archive)
{
    if (lock_wait(j->fd) != 0)
        error(archive);
    journal_close(j);
}

// Its status, its first bytes and its count, in the order a reader's look
// takes them (ar/archive/view.cc).
void look_at_archive(Recovery *r)
{
    if (fstat(r->fd, &r->st) != 0)
        error(r->archive);
    ssize_t got = read_first(r->fd, r->first);
    if (got < 0)
        error(r->archive);
    r->count = count_read(r->fd);
    r->short_file = got < MAGIC_SIZE;
    r->value = 0;
    r->opening = r->short_file ? Opening::other : opening_of(r->first, &r->value);
    r->found->stamp = stamp_of(&r->st);
    r->found->count = r->count;
}

Step read_as(Recovery *r, off_t length)
{
    r->found->length = length;
    return Step::done;
}

// The old archive, read through the journal j, which the reader keeps.
Step read_through(Recovery *r, Journal *j, off_t length)
{
    r->found->journal = *j;
    journal_none(j);
    return read_as(r, length);
}

// What undo_fd gives a reader the moment it has taken the lock: what it saw
// came before, and the row is to look again.
constexpr int LOOK_AGAIN = -2;

// The descriptor that undoes: a writer's own, or a reader's second one,
// opened for writing and locked, the same file as the one looked at (both
// descriptors are open, so the inode cannot have been reused meanwhile).
// -1 where a reader cannot have one; LOOK_AGAIN when a reader has just
// taken it.
int undo_fd(Recovery *r)
{
    if (writes(*r))
        return r->fd;
    if (r->rw >= 0)
        return r->rw;
    int rw = open(r->archive, O_RDWR | O_CLOEXEC);
    if (rw < 0)
        return -1;
    struct stat now;
    if (fstat(rw, &now) != 0 || now.st_dev != r->st.st_dev || now.st_ino != r->st.st_ino ||
        flock(rw, LOCK_EX | LOCK_NB) != 0) {
        close(rw);
        return -1;
    }
    r->rw = rw;
    return LOOK_AGAIN;
}

// Whether what a reader saw without the lock is out of date: the archive's
// stamp, its first bytes or its count are no longer the ones it looked at.
// Under the lock nothing moves.
bool look_moved(const Recovery &r)
{
    if (writes(r) || r.rw >= 0)
        return false;
    struct stat st;
    char first[MAGIC_SIZE];
    if (fstat(r.fd, &st) != 0)
        return false;
    ssize_t got = read_first(r.fd, first);
    if (got < 0)
        return false;
    return !same_stamp(stamp_of(&st), stamp_of(&r.st)) || (got < MAGIC_SIZE) != r.short_file ||
           memcmp(first, r.first, static_cast<size_t>(got)) != 0 || count_read(r.fd) != r.count;
}

Step whole_archive(Recovery *r)
{
    if (r->place == nullptr)
        return read_as(r, r->st.st_size);
    Journal j;
    bool spent = journal_look(r->place->usual, r->st, &j) == JournalLook::change &&
                 journal_names(&j, r->fd, &r->st) && maker_gone(&j);
    if (!spent) {
        journal_close(&j);
        return read_as(r, r->st.st_size);
    }
    // Only under the lock is it known spent: a reader's look may be older
    // than a change that began, marked and stopped since.
    int fd = undo_fd(r);
    if (fd < 0) {
        journal_close(&j);
        return fd == LOOK_AGAIN ? Step::again : read_as(r, r->st.st_size);
    }
    // A spent journal this user may not remove (another's, in a sticky
    // directory) stays; it is never applied.
    struct stat there;
    bool removed = stat(j.path, &there) == 0 && there.st_dev == j.device &&
                   there.st_ino == j.inode && unlink(j.path) == 0;
    journal_close(&j);
    return removed ? Step::again : read_as(r, r->st.st_size);
}

// Ends the run for the journal found for the mark, which cannot be used:
// there is none, this user may not read it, its owner may not be trusted,
// or it is damaged.
[[noreturn]] void unusable_journal(const Recovery &r, JournalLook look, Journal *j)
{
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s", j->path);
    unsigned long journal_owner = j->owner;
    unsigned long archive_owner = r.st.st_uid;
    int saved = errno;
    journal_close(j);
    switch (look) {
    case JournalLook::unreadable:
        errno = saved;
        error(path);
    case JournalLook::untrusted:
        // Trusting it would let a user who may not write the archive
        // decide what it becomes.
        fail_message("%s: the journal of %s belongs to user %lu, not to the archive's owner "
                     "(user %lu), left alone; chown it to %lu to apply it",
                     path, r.archive, journal_owner, archive_owner, archive_owner);
    case JournalLook::damaged:
        fail_message("%s: the journal of %s is damaged, left alone", path, r.archive);
    default:
        fail_message("%s: an unfinished change; its journal is not beside this name", r.archive);
    }
}

Step change_stopped(Recovery *r)
{
    Journal j;
    JournalLook look = r->place != nullptr ? journal_of_mark(*r->place, r->value, r->st, &j)
                                           : JournalLook::none;
    if (look != JournalLook::change) {
        // A change that ended since the look takes its journal with it.
        if (look_moved(*r)) {
            journal_close(&j);
            return Step::again;
        }
        unusable_journal(*r, look, &j);
    }
    if (!maker_gone(&j)) {
        if (writes(*r)) {
            wait_for_maker(&j, r->archive);
            return Step::again;
        }
        // Its maker is at work: the journal holds the old bytes.
        if (!journal_check(&j, r->st.st_size))
            unusable_journal(*r, JournalLook::damaged, &j);
        return read_through(r, &j, j.old_length);
    }
    // Its maker is gone, maybe since the look: its change may have ended.
    int fd = undo_fd(r);
    if (fd == LOOK_AGAIN || (fd < 0 && look_moved(*r))) {
        journal_close(&j);
        return Step::again;
    }
    if (!journal_check(&j, r->st.st_size))
        unusable_journal(*r, JournalLook::damaged, &j);
    if (fd < 0)
        return read_through(r, &j, j.old_length);
    if (!undo_from_journal(fd, &j, r->first))
        error(r->archive);
    return Step::again;
}

// Whether another run holds the archive's lock: the change under way is
// its own.
bool archive_busy(const Recovery &r)
{
    if (writes(r) || flock(r.fd, LOCK_SH | LOCK_NB) == 0) {
        if (!writes(r))
            flock(r.fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

Step change_without_journal(const Recovery &r)
{
    if (look_moved(r))
        return Step::again;
    if (archive_busy(r))
        fail_message("%s: changed while being read", r.archive);
    fail_message("%s: a change without a journal stopped part-way; the archive may be damaged",
                 r.archive);
}

// Whether the bytes behind an archive that held no member are what an
// append into it may have left: nothing, the room it reserved (zeros), or
// a member header, whole or cut short by the end of the file or by that
// room. A header holds no zero byte.
bool empty_append_proven(const Recovery &r)
{
    char raw[HEADER_SIZE];
    off_t behind = r.st.st_size - MAGIC_SIZE;
    size_t len = behind < HEADER_SIZE ? static_cast<size_t>(behind) : HEADER_SIZE;
    if (len == 0)
        return true;
    if (!read_whole(r.fd, raw, len, MAGIC_SIZE))
        return false;
    size_t written = 0;
    while (written < len && raw[written] != '\0')
        ++written;
    for (size_t i = written; i < len; ++i)
        if (raw[i] != '\0')
            return false;
    MemberHeader h;
    return written < HEADER_SIZE || header_parse(raw, &h) >= 0;
}

// Whether the file is an archive that ar marked for an append from
// length: behind the magic, whole member headers follow one another up to
// exactly that length (the last one may lack its pad byte).
bool append_proven(const Recovery &r, off_t length)
{
    if (length < MAGIC_SIZE || length > r.st.st_size)
        return false;
    if (length == MAGIC_SIZE)
        return empty_append_proven(r);
    char raw[HEADER_SIZE];
    MemberHeader h;
    off_t at = MAGIC_SIZE;
    while (at < length) {
        if (length - at < HEADER_SIZE || !read_whole(r.fd, raw, HEADER_SIZE, at) ||
            header_parse(raw, &h) < 0 || h.data_size < h.long_name_len)
            return false;
        // A long name's size field counts its name area too.
        int64_t size = h.data_size;
        at += HEADER_SIZE + size;
        if (at == length)
            break;
        at += size & 1;
    }
    return at == length;
}

void report_not_an_archive(const Recovery &r)
{
    if (!r.short_file && memcmp(r.first, "\xca\xfe\xba\xbe", 4) == 0)
        fprintf(stderr, "ar: %s is a fat file (use stowpack(1) or unifold(1) and ar(1) on it)\n",
                r.archive);
    bad_format(r.archive);
}

// No archive: the format error, or for ranlib alone the file as it is,
// which is ranlib's business.
Step not_an_archive(Recovery *r)
{
    if (look_moved(*r))
        return Step::again;
    if (r->role != Role::ranlib)
        report_not_an_archive(*r);
    r->found->length = r->st.st_size;
    return Step::done;
}

Step append_stopped(Recovery *r)
{
    off_t length = static_cast<off_t>(r->value);
    if (r->value > static_cast<uint64_t>(r->st.st_size) || length < MAGIC_SIZE)
        return not_an_archive(r);
    // A reader that cannot undo (the append's maker is at work) reads what
    // lies before the append, and changes nothing.
    int fd = undo_fd(r);
    if (fd == LOOK_AGAIN)
        return Step::again;
    if (fd < 0)
        return read_as(r, length);
    if (!append_proven(*r, length))
        return not_an_archive(r);
    if (!undo_cut_back(fd, length) || !undo_clear_mark(fd, r->first))
        error(r->archive);
    return Step::again;
}

// An archive being made, or whose making stopped: there was none before,
// and there is none yet. Its maker holds the lock until it commits; a run
// that has the lock (a writer, or a reader through a descriptor of its
// own) knows the maker gone, and removes what it left, where the name
// still leads to it.
Step creation_stopped(Recovery *r)
{
    int fd = undo_fd(r);
    if (fd == LOOK_AGAIN || (fd < 0 && look_moved(*r)))
        return Step::again;
    struct stat there;
    if (fd >= 0 && lstat(r->archive, &there) == 0 && there.st_dev == r->st.st_dev &&
        there.st_ino == r->st.st_ino)
        unlink(r->archive);
    r->found->missing = true;
    r->found->length = 0;
    return Step::done;
}

}  // namespace

void recover(int fd, const char *archive, const JournalPlace *place, Role role, Found *found)
{
    journal_none(&found->journal);
    found->missing = false;
    Recovery r = {};
    r.archive = archive;
    r.fd = fd;
    r.rw = -1;
    r.role = role;
    r.place = place;
    r.found = found;
    for (int round = 0;; ++round) {
        if (round > ROUNDS_MAX) {
            errno = EAGAIN;
            error(archive);
        }
        look_at_archive(&r);
        Step step = Step::done;
        switch (r.opening) {
        case Opening::magic:
            step = whole_archive(&r);
            break;
        case Opening::journaled:
            step = change_stopped(&r);
            break;
        case Opening::unjournaled:
            step = change_without_journal(r);
            break;
        case Opening::append:
            step = append_stopped(&r);
            break;
        case Opening::creation:
            step = creation_stopped(&r);
            break;
        case Opening::other:
            step = not_an_archive(&r);
            break;
        }
        if (step == Step::done)
            break;
    }
    if (r.rw >= 0)
        close(r.rw);
}
