// The life of one extracted file, so that whatever stops the run while a
// member is being written leaves no partial file behind:
//
//   1. open: the name is created exclusively when nothing is there, so the
//      run knows the file is its own; otherwise the file there is opened as
//      it is. Signals are held back from before the create, and from after
//      the open of an existing file (which may wait). A file the run creates
//      has mode 0200 until its data is in: one that a kill leaves part-way is
//      no one's to read or run.
//   2. a regular file that was there has its old contents copied into an
//      unlinked spool file, its mode and times noted, and is then emptied in
//      place (the same inode: links and owner stay). A file the run creates
//      has no old contents and costs no status call: what its undo needs to
//      know it again is asked of its descriptor then.
//   3. the caller copies the data and sets the mode and times.
//   4. finish: the file is closed and the old contents let go. Signals stay
//      held back for the files of the members that follow, until the walk
//      releases them (extract_file_release): before it reads the archive
//      again, before an existing file is opened, and at its end. A signal
//      that arrived meanwhile takes effect then, with every file whole.
//
// A fatal report between 1 and 4 (a full disk, the file-size limit, a
// broken archive) first undoes, as this run's undo: a file the run made is removed, a file that
// was there gets its old contents, mode and times back. The old contents go
// back into the room that they took before the run and that the partial data
// gives up, so putting them back finds room unless something else filled the
// file system meanwhile. A file whose old contents this
// run may not read is emptied again instead; a device or a pipe has nothing
// to put back.
#include "ar/read/extract_file.h"

#include <cerrno>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ar/archive/view.h"
#include "ar/base/failure.h"
#include "ar/base/fileio.h"
#include "ar/base/format.h"
#include "ar/base/guard.h"
#include "ar/base/spool.h"

namespace {

// The extraction under way.
struct Extraction {
    bool open;        // a file is open for a member
    bool guarded;     // signals are held back: for this file, or since an earlier one
    int fd;
    const char *name;
    bool made;        // the run created the file
    bool regular;     // a regular file that was there: put back on failure
    int old_copy;     // its old contents, or -1 (empty, or unreadable here)
    off_t old_size;
    mode_t old_mode;
    struct timespec old_times[2];
    dev_t device;
    ino_t inode;
};

Extraction current = {false, false, -1, nullptr, false, false, -1, 0, 0, {}, 0, 0};

void hold_signals()
{
    if (!current.guarded) {
        current.guarded = true;
        guard_begin();
    }
}

void end_guard()
{
    if (current.guarded) {
        current.guarded = false;
        guard_end();
    }
}

// Opens name for writing, creating it with mode 0200 when it is missing;
// *made tells whether this call created it. An existing name is opened
// without creating, so that a file created here is known to be this run's;
// that open runs with signals free, since it may wait (a FIFO) and nothing
// has changed yet. A dangling symbolic link is followed as the plain open
// would, without that knowledge. Signals are held back when it returns,
// whatever the result.
int open_target(const char *name, bool *made)
{
    *made = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        hold_signals();
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0200);
        if (fd >= 0 || errno != EEXIST) {
            *made = fd >= 0;
            return fd;
        }
        end_guard();
        fd = open(name, O_WRONLY | O_CLOEXEC);
        int saved = errno;
        hold_signals();
        errno = saved;
        if (fd >= 0 || errno != ENOENT)
            return fd;
        end_guard();
    }
    hold_signals();
    return open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0200);
}

// Copies the old contents of the file open on fd (whose name is name) into
// a spool file; -1 when this run may not read them.
int keep_old_contents(int fd, const char *name, off_t size)
{
    int reader = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0)
        return -1;
    struct stat st;
    if (fstat(reader, &st) != 0 || st.st_dev != current.device || st.st_ino != current.inode) {
        close(reader);
        return -1;
    }
    int copy = spool_create();
    off_t from = 0, to = 0;
    int64_t moved = 0;
    CopyFault fault = copy_data(reader, &from, copy, &to, size, &moved);
    int saved = errno;
    close(reader);
    if (fault != CopyFault::none) {
        close(copy);
        close(fd);
        errno = saved;
        error(fault == CopyFault::write ? spool_name : name);
    }
    return copy;
}

bool extraction_undo(void *);
constexpr Undo EXTRACTION_UNDO = {extraction_undo, nullptr};

// Removes the file this run made under current.name, and only that file,
// not one put at the name since: true when it is gone or the name now holds
// another.
bool remove_made()
{
    struct stat ours, at_name;
    if (fstat(current.fd, &ours) != 0)
        return false;
    if (stat(current.name, &at_name) != 0 || at_name.st_dev != ours.st_dev ||
        at_name.st_ino != ours.st_ino)
        return true;
    return unlink(current.name) == 0;
}

// Undoes what the open extraction changed, as this run's undo: true when
// the file is as it was; the hold on signals stays.
bool extraction_undo(void *)
{
    if (!current.open)
        return true;
    current.open = false;
    undo_drop(EXTRACTION_UNDO);
    int saved = errno;
    bool whole = true;
    if (current.made) {
        whole = remove_made();
    } else if (current.regular) {
        whole = ftruncate(current.fd, 0) == 0;
        if (whole && current.old_copy >= 0) {
            off_t from = 0, to = 0;
            int64_t moved = 0;
            whole = copy_data(current.old_copy, &from, current.fd, &to, current.old_size, &moved) ==
                    CopyFault::none;
        }
        whole = fchmod(current.fd, current.old_mode) == 0 && whole;
        whole = futimens(current.fd, current.old_times) == 0 && whole;
    }
    if (!whole)
        warn("%s: not put back as it was", current.name);
    close(current.fd);
    if (current.old_copy >= 0)
        close(current.old_copy);
    current.old_copy = -1;
    errno = saved;
    return whole;
}

// A file refused in steps 1 and 2: closed, signals free; false.
bool refuse_existing(int fd)
{
    close(fd);
    end_guard();
    return false;
}

// Steps 1 and 2 for a file that was there, open on fd: refused when it is
// the archive or a journal the view reads through, else its old contents
// kept and, a regular file, emptied. False after the warning, with the file
// closed and signals free.
bool take_existing(const Archive *ar, const char *name, int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        warn("%s", name);
        return refuse_existing(fd);
    }
    if (st.st_dev == ar->device && st.st_ino == ar->inode) {
        warnx("%s: would overwrite the archive, not extracted", name);
        return refuse_existing(fd);
    }
    if (view_reads_from(st.st_dev, st.st_ino)) {
        warnx("%s: would overwrite the journal the archive is read through, not extracted", name);
        return refuse_existing(fd);
    }
    current.regular = S_ISREG(st.st_mode);
    current.old_size = st.st_size;
    current.old_mode = st.st_mode & 07777;
    current.old_times[0] = st.st_atim;
    current.old_times[1] = st.st_mtim;
    current.device = st.st_dev;
    current.inode = st.st_ino;
    if (current.regular && st.st_size > 0)
        current.old_copy = keep_old_contents(fd, name, st.st_size);
    // Only a regular file has a length to cut; a device or a pipe is written
    // as it is. An empty file is cut too when nothing will be written to it,
    // for the change of its times that the cut makes.
    bool cut = current.regular && (st.st_size != 0 || member_header.data_size == 0);
    if (cut && ftruncate(fd, 0) != 0) {
        warn("%s", name);
        if (current.old_copy >= 0)
            close(current.old_copy);
        current.old_copy = -1;
        return refuse_existing(fd);
    }
    return true;
}

}  // namespace

int extract_file_open(const Archive *ar, const char *name)
{
    bool made = false;
    int fd = open_target(name, &made);
    if (fd < 0) {
        warn("%s", name);
        end_guard();
        return -1;
    }
    current.fd = fd;
    current.name = name;
    current.made = made;
    current.regular = false;
    current.old_copy = -1;
    if (!made && !take_existing(ar, name, fd))
        return -1;
    current.open = true;
    undo_push(EXTRACTION_UNDO);
    return fd;
}

void extract_file_finish()
{
    if (!current.open)
        return;
    current.open = false;
    undo_drop(EXTRACTION_UNDO);
    close(current.fd);
    if (current.old_copy >= 0)
        close(current.old_copy);
    current.old_copy = -1;
}

void extract_file_release()
{
    if (!current.open)
        end_guard();
}

void extract_file_undo()
{
    extraction_undo(nullptr);
    end_guard();
}
