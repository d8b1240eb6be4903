// Recovery. A change in place marks the archive before its first byte
// changes and clears the mark as its last durable write (ar/change.cc), so
// what a run finds tells exactly what happened:
//
//   mark "!~" and a journal with its nonce    a change stopped part-way: put
//                                             back from the journal
//   mark "!~", no such journal                its journal is beside another
//                                             name (a second hard link, a
//                                             renamed archive) or was removed:
//                                             nothing here can put it back
//   mark "!+" (an append)                     cut back to the old length the
//                                             mark holds; no journal needed
//   the magic, and a journal                  the change never began writing,
//                                             or it finished, or another tool
//                                             rewrote the file: the journal is
//                                             never applied, and goes
//   a journal naming another file             its archive is gone (another
//                                             file took the inode number): it
//                                             is never applied, and goes
//
// A journal goes only once its maker is gone (its flock is free); until
// then a writer waits for it, and a reader reads the old archive through
// it.
#include "ar/recover.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "ar/failure.h"
#include "ar/fileio.h"
#include "ar/lock.h"
#include "ar/options.h"

namespace {

// Rounds of looking again after a journal went or a maker finished.
constexpr int ROUNDS_MAX = 100;

[[noreturn]] void foreign(const char *path)
{
    fail_message("%s: not a journal of %s, left alone", path, archive_path);
}

// Whether the journal's maker is gone: its lock can be had.
bool maker_gone(const Journal *j)
{
    return flock(j->fd, LOCK_EX | LOCK_NB) == 0;
}

// The old archive, read through the journal j, which the reader keeps.
void read_through(Found *found, const Journal &j)
{
    found->opening = Opening::magic;
    found->length = j.old_length;
    found->journal = j;
}

// Removes a journal whose maker is gone, when its name still stands for
// it and this run may; closes it either way.
void remove_found(Journal *j)
{
    struct stat there;
    if (stat(j->path, &there) == 0 && there.st_dev == j->device && there.st_ino == j->inode)
        unlink(j->path);
    journal_close(j);
}

// What the first eight bytes of the archive say.
Opening opening_at(int fd, uint64_t *value, bool *short_file)
{
    char first[MAGIC_SIZE];
    ssize_t got;
    do {
        got = pread(fd, first, sizeof first, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        error(archive_path);
    *short_file = got < MAGIC_SIZE;
    *value = 0;
    if (*short_file)
        return Opening::other;
    return opening_of(first, value);
}

void clear_mark(int fd)
{
    if (!pwrite_all(fd, ARCHIVE_MAGIC, MAGIC_SIZE, 0) || fdatasync(fd) != 0)
        error(archive_path);
}

// Puts the old archive back from a journal whose maker is gone.
void apply(int fd, Journal *j)
{
    // Bytes first, then the mark: a run stopped in between finds the mark
    // and the journal again and puts the same bytes back once more.
    if (!journal_put_back(j, fd))
        error(archive_path);
    clear_mark(fd);
    journal_remove(j, nullptr);
}

// Cuts an append whose maker is gone back to the old length.
void cut_back(int fd, off_t length)
{
    if (ftruncate(fd, length) != 0 || fdatasync(fd) != 0)
        error(archive_path);
    clear_mark(fd);
}

// A reader that may write the archive undoes through a descriptor of its
// own, opened for writing, locked, and proven to be the file it checked
// (the two descriptors name one inode while both are open); it looks at
// everything again through that one. False when it cannot.
bool undo_as_writer(const struct stat *st, const char *journal_path)
{
    int rw = open(archive_path, O_RDWR | O_CLOEXEC);
    if (rw < 0)
        return false;
    struct stat now;
    if (fstat(rw, &now) != 0 || now.st_dev != st->st_dev || now.st_ino != st->st_ino ||
        flock(rw, LOCK_EX | LOCK_NB) != 0) {
        close(rw);
        return false;
    }
    Found ignored;
    recover(rw, journal_path, Role::writer, &ignored);
    journal_close(&ignored.journal);
    close(rw);
    return true;
}

void report_not_an_archive(bool short_file, int fd)
{
    if (!short_file) {
        char first[4];
        if (pread(fd, first, sizeof first, 0) == 4 && memcmp(first, "\xca\xfe\xba\xbe", 4) == 0)
            fprintf(stderr,
                    "ar: %s is a fat file (use stowpack(1) or unifold(1) and ar(1) on it)\n",
                    archive_path);
    }
    bad_format();
}

}  // namespace

void recover(int fd, const char *journal_path, Role role, Found *found)
{
    journal_none(&found->journal);
    found->append = false;
    bool writes = role != Role::reader;
    for (int round = 0;; ++round) {
        if (round > ROUNDS_MAX) {
            errno = EAGAIN;
            error(archive_path);
        }
        struct stat st;
        if (fstat(fd, &st) != 0)
            error(archive_path);
        uint64_t value = 0;
        bool short_file = false;
        Opening opening = opening_at(fd, &value, &short_file);
        found->stamp = stamp_of(&st);
        found->owner = st.st_uid;
        Journal j;
        JournalLook look = journal_path != nullptr
                               ? journal_look(journal_path, fd, &st, st.st_uid, &j)
                               : JournalLook::none;
        if (look == JournalLook::foreign)
            foreign(journal_path);
        if (look == JournalLook::unreadable) {
            // Not this user's to read: it matters only where the archive
            // says a change is under way, or where this run would write.
            if (opening == Opening::journaled || writes)
                error(journal_path);
            look = JournalLook::none;
        }
        bool ours = look == JournalLook::change && opening == Opening::journaled && value == j.nonce;
        if (look != JournalLook::none && !ours) {
            // A journal that does not belong to the archive's mark can
            // never apply: it goes once its maker is gone.
            if (maker_gone(&j)) {
                remove_found(&j);
                continue;
            }
            if (look == JournalLook::change && opening == Opening::magic && !writes &&
                same_stamp(j.before, stamp_of(&st))) {
                // Its change has not written yet: a reader keeps it, so
                // that it reads the old archive once the change begins.
                found->opening = Opening::magic;
                found->length = st.st_size;
                found->journal = j;
                return;
            }
            if (writes) {
                // Its maker still works: wait for it, then look again.
                if (lock_wait(j.fd, nullptr) != 0)
                    error(archive_path);
                journal_close(&j);
                continue;
            }
            journal_close(&j);
            look = JournalLook::none;
        }
        if (ours) {
            if (!maker_gone(&j)) {
                if (writes) {
                    if (lock_wait(j.fd, nullptr) != 0)
                        error(archive_path);
                    journal_close(&j);
                    continue;
                }
                // Its maker is at work: the journal holds the old bytes.
                read_through(found, j);
                return;
            }
            // A stopped change: only a whole, undamaged journal is applied,
            // and only to an archive whose length the change could give it.
            off_t low = j.old_length < j.new_length ? j.old_length : j.new_length;
            off_t high = j.old_length < j.new_length ? j.new_length : j.old_length;
            if (st.st_size < low || st.st_size > high || !journal_data_intact(&j))
                foreign(journal_path);
            if (writes) {
                apply(fd, &j);
                continue;
            }
            // The descriptor that undoes looks at the journal afresh: this
            // one's lock goes first.
            flock(j.fd, LOCK_UN);
            if (undo_as_writer(&st, journal_path)) {
                journal_close(&j);
                continue;
            }
            read_through(found, j);
            return;
        }
        // No journal belongs to the archive.
        switch (opening) {
        case Opening::journaled:
            fail_message("%s: an unfinished change; its journal is not beside this name",
                         archive_path);
        case Opening::append:
            if (value < static_cast<uint64_t>(MAGIC_SIZE) ||
                value > static_cast<uint64_t>(st.st_size))
                bad_format();
            if (writes) {
                cut_back(fd, static_cast<off_t>(value));
                continue;
            }
            if (undo_as_writer(&st, journal_path))
                continue;
            found->opening = Opening::magic;
            found->length = static_cast<off_t>(value);
            found->append = true;
            return;
        case Opening::magic:
            found->opening = Opening::magic;
            found->length = st.st_size;
            return;
        case Opening::other:
            if (role == Role::ranlib) {
                found->opening = Opening::other;
                found->length = st.st_size;
                return;
            }
            report_not_an_archive(short_file, fd);
        }
    }
}

void recover_missing(const char *journal_path)
{
    Journal j;
    JournalLook look = journal_look(journal_path, -1, nullptr, geteuid(), &j);
    if ((look == JournalLook::creation || look == JournalLook::stale) && maker_gone(&j))
        remove_found(&j);
    else
        journal_close(&j);
}
