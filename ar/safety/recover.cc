// Recovery. A change in place marks the archive before its first byte
// changes and clears the mark as its last durable write (ar/write/change.cc), so
// what a run finds tells what happened. Each row is one function here, and
// each decides from what the mark and the journal carry, never from where
// the files sit (a move, a copy, a restore or a remount changes that):
//
//   the magic (whole_archive)        no change is under way. A journal under
//                                    the name is spent when it is one of
//                                    creation, or names this very file:
//                                    it goes once its maker is gone. Any
//                                    other stays, for the archive it
//                                    belongs to.
//   "!~" and the journal whose nonce a change stopped part-way: put back
//   it carries (change_stopped)      from that journal, found under the
//                                    journal's name or the name it was
//                                    moved aside to. Without it (a second
//                                    name, a journal moved away) nothing
//                                    here can put the archive back, and the
//                                    run says so; a damaged journal, or one
//                                    of another owner, is named as such.
//   "!-" (change_without_journal)    a change for which no journal could be
//                                    made stopped: the archive may be
//                                    damaged, and the run says so.
//   "!+" (append_stopped)            an append stopped: cut back to the old
//                                    length the mark holds, once the
//                                    members up to it check. Otherwise the
//                                    file is no archive and stays as it is.
//
// A journal's maker holds its flock: until it is gone a writer waits for
// it, and a reader reads the old archive through the journal. A reader
// undoes only through a descriptor of its own, opened for writing, locked,
// and proven the same file as the one it looked at.
//
// A writer looks under the archive's lock, so what it sees stays put. A
// reader looks without it: by the time it acts, the change it saw may have
// ended and another begun. So a reader acts on nothing it saw unlocked.
// Before it writes (undoes, or removes a spent journal) it takes the lock
// and looks again under it; before it ends the run for what it saw, it
// looks a second time, and goes by that look where the archive moved on.
#include "ar/safety/recover.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "ar/base/failure.h"
#include "ar/base/fileio.h"
#include "ar/base/options.h"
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
    const char *journal_path;
    Found *found;
    struct stat st;
    Opening opening;
    uint64_t value;
    bool short_file;
    char first[MAGIC_SIZE];
};

// What a row did: put something right or waited (look again), or found
// what the run reads.
enum class Step { again, done };

[[noreturn]] void foreign(const char *path, const char *archive)
{
    fail_message("%s: not a journal of %s, left alone", path, archive);
}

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

// Removes a journal whose maker is gone, when its name still stands for
// it; closes it either way.
void remove_found(Journal *j)
{
    struct stat there;
    if (stat(j->path, &there) == 0 && there.st_dev == j->device && there.st_ino == j->inode)
        unlink(j->path);
    journal_close(j);
}

void look_at_archive(Recovery *r)
{
    r->found->count = change_count_read(r->fd);
    if (fstat(r->fd, &r->st) != 0)
        error(r->archive);
    ssize_t got;
    do {
        got = pread(r->fd, r->first, sizeof r->first, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        error(r->archive);
    r->short_file = got < MAGIC_SIZE;
    r->value = 0;
    r->opening = r->short_file ? Opening::other : opening_of(r->first, &r->value);
    r->found->stamp = stamp_of(&r->st);
    r->found->owner = r->st.st_uid;
}

Step read_as(Recovery *r, off_t length, bool append)
{
    r->found->opening = Opening::magic;
    r->found->length = length;
    r->found->append = append;
    return Step::done;
}

// The old archive, read through the journal j, which the reader keeps.
Step read_through(Recovery *r, Journal *j, off_t length)
{
    r->found->journal = *j;
    journal_none(j);
    return read_as(r, length, false);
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
// stamp or its first bytes are no longer the ones it looked at. Under the
// lock nothing moves.
bool look_moved(const Recovery &r)
{
    if (writes(r) || r.rw >= 0)
        return false;
    struct stat st;
    char first[MAGIC_SIZE];
    if (fstat(r.fd, &st) != 0)
        return false;
    ssize_t got;
    do {
        got = pread(r.fd, first, sizeof first, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return false;
    return !same_stamp(stamp_of(&st), stamp_of(&r.st)) || (got < MAGIC_SIZE) != r.short_file ||
           memcmp(first, r.first, static_cast<size_t>(got)) != 0;
}

// The file under a journal's name as this run may use it: one it may not
// trust, or one it cannot read where it writes, ends the run.
JournalLook look_at_name(const Recovery &r, const char *path, Journal *j)
{
    JournalLook look = journal_look(path, r.st.st_uid, j);
    switch (look) {
    case JournalLook::unreadable:
        // Not this user's to read: it matters only where the archive says
        // a change is under way, or where this run would write.
        if (r.opening == Opening::journaled || writes(r))
            error(path);
        return JournalLook::none;
    case JournalLook::foreign:
        foreign(path, r.archive);
    default:
        return look;
    }
}

Step whole_archive(Recovery *r)
{
    Journal j;
    JournalLook look = r->journal_path != nullptr ? look_at_name(*r, r->journal_path, &j)
                                                  : JournalLook::none;
    if (look == JournalLook::untrusted || look == JournalLook::damaged) {
        journal_close(&j);
        foreign(r->journal_path, r->archive);
    }
    if (look == JournalLook::none)
        return read_as(r, r->st.st_size, false);
    if (!maker_gone(&j)) {
        if (look == JournalLook::change && !writes(*r) &&
            same_stamp(j.before, stamp_of(&r->st))) {
            // Its change has not written yet: a reader keeps it, so that
            // it reads the old archive once the change begins.
            return read_through(r, &j, r->st.st_size);
        }
        if (writes(*r)) {
            wait_for_maker(&j, r->archive);
            return Step::again;
        }
        journal_close(&j);
        return read_as(r, r->st.st_size, false);
    }
    if (look == JournalLook::creation || journal_names(&j, r->fd, &r->st)) {
        // Spent: it saves nothing, or its very archive has no mark. Only
        // under the lock is that known: a reader's look may be older than a
        // change that began, marked and stopped since.
        int fd = undo_fd(r);
        if (fd < 0) {
            journal_close(&j);
            return fd == LOOK_AGAIN ? Step::again : read_as(r, r->st.st_size, false);
        }
        remove_found(&j);
        return Step::again;
    }
    // Another archive's, wherever that now is: it stays.
    journal_close(&j);
    return read_as(r, r->st.st_size, false);
}

// The journal whose nonce the mark carries, under the journal's name or
// the name it was moved aside to; its look, or none.
JournalLook journal_of_mark(const Recovery &r, Journal *j)
{
    char aside[PATH_MAX];
    const char *names[2] = {r.journal_path, nullptr};
    if (journal_aside_name(r.journal_path, r.value, aside, sizeof aside))
        names[1] = aside;
    for (const char *path : names) {
        if (path == nullptr)
            continue;
        JournalLook look = look_at_name(r, path, j);
        if (look == JournalLook::none)
            continue;
        if (look != JournalLook::creation && j->nonce == r.value)
            return look;
        // Another change's: it stays where it is.
        journal_close(j);
    }
    return JournalLook::none;
}

// Whether the archive's length is one the change could have left, and
// every byte of the old length that the archive no longer has is saved.
bool length_fits(const Journal &j, off_t size)
{
    off_t low = j.old_length < j.new_length ? j.old_length : j.new_length;
    off_t high = j.old_length < j.new_length ? j.new_length : j.old_length;
    if (size < low || size > high)
        return false;
    off_t covered = size;
    for (int32_t i = 0; i < j.count && covered < j.old_length; ++i) {
        const JournalStretch &s = j.stretches[i];
        if (s.offset + s.length <= covered)
            continue;
        if (s.offset > covered)
            return false;
        covered = s.offset + s.length;
    }
    return covered >= j.old_length;
}

Step change_stopped(Recovery *r)
{
    Journal j;
    JournalLook look = r->journal_path != nullptr ? journal_of_mark(*r, &j) : JournalLook::none;
    if (look == JournalLook::none) {
        // A change that ended since the look takes its journal with it.
        if (look_moved(*r))
            return Step::again;
        fail_message("%s: an unfinished change; its journal is not beside this name",
                     r->archive);
    }
    if (look == JournalLook::untrusted) {
        if (look_moved(*r)) {
            journal_close(&j);
            return Step::again;
        }
        // Trusting it for root would let anyone who can read the mark
        // decide what another user's archive becomes.
        unsigned long journal_owner = j.owner;
        unsigned long archive_owner = r->st.st_uid;
        char path[PATH_MAX];
        snprintf(path, sizeof path, "%s", j.path);
        journal_close(&j);
        fail_message("%s: the journal of %s belongs to user %lu, not to the archive's owner "
                     "(user %lu), left alone; chown it to %lu to apply it",
                     path, r->archive, journal_owner, archive_owner, archive_owner);
    }
    if (!maker_gone(&j)) {
        if (writes(*r)) {
            wait_for_maker(&j, r->archive);
            return Step::again;
        }
        // Its maker is at work: the journal holds the old bytes.
        return read_through(r, &j, j.old_length);
    }
    // Its maker is gone, maybe since the look: its change may have ended.
    int fd = undo_fd(r);
    if (fd == LOOK_AGAIN || (fd < 0 && look_moved(*r))) {
        journal_close(&j);
        return Step::again;
    }
    if (look == JournalLook::damaged || !length_fits(j, r->st.st_size) ||
        !journal_data_intact(&j)) {
        char path[PATH_MAX];
        snprintf(path, sizeof path, "%s", j.path);
        journal_close(&j);
        fail_message("%s: the journal of %s is damaged, left alone", path, r->archive);
    }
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

// Whether the file is an archive that ar marked for an append from
// length: behind the magic, whole member headers follow one another up to
// exactly that length (the last one may lack its pad byte). An archive
// that held no member proves nothing so: there the file must end at the
// length, or a member header must follow it.
bool append_proven(const Recovery &r, off_t length)
{
    if (length < MAGIC_SIZE || length > r.st.st_size)
        return false;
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
    if (at != length)
        return false;
    if (length > MAGIC_SIZE || r.st.st_size == length)
        return true;
    return r.st.st_size - length >= HEADER_SIZE && read_whole(r.fd, raw, HEADER_SIZE, length) &&
           header_parse(raw, &h) >= 0;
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
    r->found->opening = Opening::other;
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
        return read_as(r, length, true);
    if (!append_proven(*r, length))
        return not_an_archive(r);
    if (!undo_cut_back(fd, length) || !undo_clear_mark(fd, r->first))
        error(r->archive);
    return Step::again;
}

}  // namespace

void recover(int fd, const char *archive, const char *journal_path, Role role, Found *found)
{
    journal_none(&found->journal);
    found->append = false;
    Recovery r = {};
    r.archive = archive;
    r.fd = fd;
    r.rw = -1;
    r.role = role;
    r.journal_path = journal_path;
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

void recover_missing(const char *journal_path)
{
    Journal j;
    JournalLook look = journal_look(journal_path, geteuid(), &j);
    if (look == JournalLook::creation && maker_gone(&j))
        remove_found(&j);
    else
        journal_close(&j);
}

bool journal_name_free(const char *archive, const char *journal_path, int archive_fd,
                       uid_t owner)
{
    bool waited = false;
    for (int round = 0;; ++round) {
        if (round > ROUNDS_MAX) {
            errno = EAGAIN;
            error(archive);
        }
        Journal j;
        JournalLook look = journal_look(journal_path, owner, &j);
        if (look == JournalLook::none)
            return waited;
        if (look != JournalLook::creation && look != JournalLook::change) {
            journal_close(&j);
            foreign(journal_path, archive);
        }
        if (!maker_gone(&j)) {
            wait_for_maker(&j, archive);
            waited = true;
            continue;
        }
        struct stat st;
        if (look == JournalLook::creation ||
            (archive_fd >= 0 && fstat(archive_fd, &st) == 0 && journal_names(&j, archive_fd, &st))) {
            remove_found(&j);
            continue;
        }
        // Another change's journal, and maybe the only copy of its
        // archive's old bytes: kept under a name of its own.
        char aside[PATH_MAX];
        if (!journal_aside_name(journal_path, j.nonce, aside, sizeof aside) ||
            renameat2(AT_FDCWD, journal_path, AT_FDCWD, aside, RENAME_NOREPLACE) != 0) {
            int saved = errno;
            journal_close(&j);
            errno = saved;
            error(journal_path);
        }
        journal_close(&j);
        warnx("%s: a journal of another change, kept as %s", journal_path, aside);
    }
}
