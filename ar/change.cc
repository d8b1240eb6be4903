// Changing an archive: beginning a change (with its journal), settling it,
// undoing it, abandoning it on a fatal report, naming a new archive, and the
// signal guard around every stretch in which the archive is not whole.
#include "ar/change.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ar/failure.h"
#include "ar/fileio.h"
#include "ar/format.h"
#include "ar/lock.h"
#include "ar/options.h"

namespace {

// The guarded stretch under way.
struct Guard {
    bool active;
    void (*undo)(void *);
    void *context;
    sigset_t mask_before;
} guard = {false, nullptr, nullptr, {}};

// Gives an unnamed archive its name. 0, or -1 with errno.
int name_archive(Archive *ar)
{
    if (link_unnamed(ar->fd, ar->pending_name) != 0)
        return -1;
    ar->unnamed = false;
    return 0;
}

}  // namespace

int create_unseen(Archive *ar, const char *path, int flags)
{
    char dir[PATH_MAX];
    // The file is named through /proc at the end; without it, the plain way.
    if (!directory_of(path, dir, sizeof dir) || access("/proc/self/fd", F_OK) != 0)
        return -1;
    int fd = open(dir, O_TMPFILE | (flags & O_ACCMODE), 0666);
    if (fd < 0)
        return -1;
    if (!write_all(fd, ARCHIVE_MAGIC, MAGIC_SIZE)) {
        // Report as the plain way does: the file was made, its magic was not.
        int saved = errno;
        warn_creating();
        errno = saved;
        error(archive_path);
    }
    lock_wait_or_die(fd);
    struct stat st;
    if (fstat(fd, &st) != 0)
        error(archive_path);
    if (ar->journal_path[0] != '\0' &&
        !journal_begin_creation(&ar->journal, ar->journal_path, ar->journal_dir,
                                journal_volume(fd, st.st_dev),
                                st.st_ino)) {
        close(fd);
        return -2;
    }
    // Another run may have made the archive and dropped its journal between
    // this run's look and its journal: then it is there now.
    struct stat there;
    if (lstat(path, &there) == 0) {
        journal_drop(&ar->journal);
        close(fd);
        return -2;
    }
    snprintf(ar->pending_name, sizeof ar->pending_name, "%s", path);
    ar->unnamed = true;
    return fd;
}

void archive_abandon(Archive *ar)
{
    if (ar->unnamed) {
        if (ftruncate(ar->fd, MAGIC_SIZE) == 0 && fdatasync(ar->fd) == 0 &&
            name_archive(ar) == 0 && ar->journal.dir_fd >= 0)
            fsync(ar->journal.dir_fd);
        journal_drop(&ar->journal);
    } else if (ar->journal.fd >= 0) {
        journal_undo(&ar->journal, ar->fd);
    }
}

void archive_change_begin(Archive *ar, off_t length, const JournalExtent *extents,
                          int32_t count)
{
    // What the archive held is about to change.
    archive_forget_window();
    if (ar->unnamed || ar->journal.fd >= 0 || ar->journal_path[0] == '\0')
        return;
    journal_begin(&ar->journal, ar->journal_path, ar->journal_dir, ar->fd, ar->device,
                  ar->inode, length, extents, count);
}

int archive_try_settle(Archive *ar)
{
    if (ar->unnamed) {
        if ((fdatasync(ar->fd) != 0 && errno != EINVAL) || name_archive(ar) != 0)
            return -1;
        int dir_fd = ar->journal.dir_fd;
        if (dir_fd >= 0 && fsync(dir_fd) != 0 && errno != EINVAL)
            return -1;
        // The journal of creation goes too, durably, so that nothing is
        // left beside the new archive even after the machine stops.
        ar->journal.dir_fd = -1;
        journal_drop(&ar->journal);
        if (dir_fd >= 0) {
            fsync(dir_fd);
            close(dir_fd);
        }
        return 0;
    }
    if (ar->journal.fd >= 0 && journal_finish(&ar->journal, ar->fd) != 0) {
        int saved = errno;
        journal_undo(&ar->journal, ar->fd);
        errno = saved;
        return -1;
    }
    return 0;
}

void archive_settle(Archive *ar)
{
    if (archive_try_settle(ar) != 0)
        error(archive_path);
}

void archive_change_undo(Archive *ar)
{
    journal_undo(&ar->journal, ar->fd);
}

namespace {

void guard_undo(void *)
{
    if (guard.active && guard.undo != nullptr) {
        void (*undo)(void *) = guard.undo;
        guard.undo = nullptr;
        undo(guard.context);
    }
}

}  // namespace

void guard_begin(void (*undo)(void *), void *context)
{
    // One saved mask: a nested stretch would lose the outer one.
    if (guard.active)
        abort();
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &guard.mask_before);
    guard.undo = undo;
    guard.context = context;
    guard.active = true;
    failure_hook_add(guard_undo, nullptr);
}

bool guard_signal_waiting()
{
    sigset_t pending;
    return sigpending(&pending) == 0 && !sigisemptyset(&pending);
}

void guard_end()
{
    failure_hook_remove(guard_undo, nullptr);
    guard.active = false;
    guard.undo = nullptr;
    guard.context = nullptr;
    // A signal that arrived meanwhile is delivered here, with the archive whole.
    sigprocmask(SIG_SETMASK, &guard.mask_before, nullptr);
}
