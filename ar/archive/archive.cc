// The open archive.
#include "ar/archive/archive.h"

#include <cerrno>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include "ar/archive/view.h"
#include "ar/archive/window.h"
#include "ar/base/failure.h"
#include "ar/base/fileio.h"
#include "ar/base/options.h"
#include "ar/safety/count.h"
#include "ar/safety/lock.h"
#include "ar/safety/paths.h"
#include "ar/safety/recover.h"

namespace {

static_assert(sizeof(off_t) == 8, "archives beyond 2 GiB need 64-bit file offsets");

// Runs before anything that can fail, so ar->path is set even when opening returns false. The
// device, inode and identity stay unset until fill.
void reset(Archive *ar, const char *path)
{
    ar->path = path;
    ar->fd = -1;
    ar->length = 0;
    ar->cursor = ar->member_start = MAGIC_SIZE;
    ar->place.dir[0] = ar->place.usual[0] = '\0';
    journal_none(&ar->journal);
}

void fill(Archive *ar, int fd, const Found &found, bool writer)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        error(ar->path);
    ar->fd = fd;
    // Taken from found rather than st_size: a reader's old archive can be shorter or longer than
    // the file is now.
    ar->length = found.length;
    ar->cursor = ar->member_start = MAGIC_SIZE;
    ar->device = st.st_dev;
    ar->inode = st.st_ino;
    // What a journal of this run's change names; readers make none.
    if (writer)
        identity_of(fd, &st, &ar->identity);
}

// The pointer leads into *ar and the view keeps it, so the Archive must stay where it is until
// archive_close ends the view.
const JournalPlace *place_of(const Archive *ar)
{
    return ar->place.dir[0] != '\0' ? &ar->place : nullptr;
}

}  // namespace

bool archive_open_existing(Archive *ar, const char *path, int flags)
{
    reset(ar, path);
    bool writer = (flags & O_ACCMODE) != O_RDONLY;
    // Only the access mode is passed on, so O_CREAT or O_TRUNC in flags has no effect here.
    int fd = open(path, (flags & O_ACCMODE) | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        error(path);
    }
    find_journal_place(path, true, &ar->place);
    // Readers take no lock.
    if (writer && lock_take(fd) != 0)
        error(path);
    Role role = writer ? Role::writer : Role::reader;
    Found found;
    recover(fd, path, place_of(ar), role, &found);
    if (found.missing) {
        close(fd);
        // Set after close, which may change errno, so that a caller sees the same ENOENT as from a
        // failed open.
        errno = ENOENT;
        return false;
    }
    // Moves a held journal out of found into the view, which closes it from then on.
    view_begin(fd, role, place_of(ar), &found);
    window_drop();
    fill(ar, fd, found, writer);
    if (writer)
        archive_written = true;
    return true;
}

void archive_open(Archive *ar, const char *path, int flags)
{
    if (!archive_open_existing(ar, path, flags))
        error(path);
}

void archive_read_in(const Archive *ar)
{
    read_in_missing(ar->fd, 0, ar->length);
}

// Sets neither path, place nor journal: *ar must already have been through archive_open_existing,
// which resets them.
void archive_adopt(Archive *ar, int fd)
{
    Found found = {};
    // Needed although found is zeroed: view_begin takes any journal descriptor of 0 or more as
    // held.
    journal_none(&found.journal);
    struct stat st;
    if (fstat(fd, &st) != 0)
        error(ar->path);
    found.length = st.st_size;
    found.stamp = stamp_of(&st);
    // A writer's view never looks: the count is not asked for.
    found.count = COUNT_NONE;
    view_begin(fd, Role::writer, nullptr, &found);
    window_drop();
    fill(ar, fd, found, true);
    archive_written = true;
}

// The view ends first, closing the journals it holds and letting go of the descriptor before that
// is closed.
void archive_close(Archive *ar)
{
    view_end();
    window_drop();
    close(ar->fd);
    ar->fd = -1;
}

void archive_recover_for_ranlib(const char *path)
{
    // Where this run may not write the archive, ranlib will say so itself.
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    Archive ar;
    reset(&ar, path);
    find_journal_place(path, true, &ar.place);
    if (lock_take(fd) != 0)
        error(path);
    Found found;
    recover(fd, path, place_of(&ar), Role::ranlib, &found);
    // No view is begun here to take the journal over, so it is closed by hand.
    journal_close(&found.journal);
    close(fd);
}

// The Archive is ignored: the view is one per process, so the bytes come from the archive begun
// last.
ssize_t archive_read(const Archive *, void *buf, size_t len, off_t offset)
{
    return window_read(buf, len, offset);
}

void archive_forget_window()
{
    window_drop();
}

void warn_creating(const Archive *ar)
{
    if (!(ar_options & OPT_CREATE_QUIET))
        warnx("creating archive %s", ar->path);
}

// The cursor moves only when a whole member header was read, but member_header may be overwritten
// even when the result is bad or failed.
HeaderRead header_next(Archive *ar)
{
    ar->member_start = ar->cursor;
    // Parsed where the window holds it, which header_parse copies whole.
    ssize_t got;
    const char *raw = window_bytes(HEADER_SIZE, ar->cursor, &got);
    if (got == 0)
        return HeaderRead::end;
    if (got < 0)
        return HeaderRead::failed;
    if (got < HEADER_SIZE)
        return HeaderRead::bad;
    int long_name = header_parse(raw, &member_header);
    if (long_name < 0)
        return HeaderRead::bad;
    if (long_name > 0) {
        // raw points into the window this call reads through, so nothing below uses it.
        const char *name = window_bytes(static_cast<size_t>(long_name), ar->cursor + HEADER_SIZE, &got);
        if (got < 0)
            return HeaderRead::failed;
        if (got < long_name || !header_take_long_name(&member_header, name, long_name))
            return HeaderRead::bad;
    }
    // A long name sits between header and data. With a header at 8, 60 bytes long, and a 20-byte
    // name, the cursor lands on 88.
    ar->cursor += HEADER_SIZE + long_name;
    return HeaderRead::member;
}

// A malformed header also gives false, leaving header_next to read it again from the same cursor
// and report it. member_header may have been overwritten by then.
bool header_next_held(Archive *ar)
{
    const char *raw = window_held(HEADER_SIZE, ar->cursor);
    if (raw == nullptr)
        return false;
    int long_name = header_parse(raw, &member_header);
    if (long_name < 0)
        return false;
    if (long_name > 0) {
        const char *name = window_held(static_cast<size_t>(long_name), ar->cursor + HEADER_SIZE);
        if (name == nullptr || !header_take_long_name(&member_header, name, long_name))
            return false;
    }
    ar->member_start = ar->cursor;
    ar->cursor += HEADER_SIZE + long_name;
    return true;
}

int header_read(Archive *ar)
{
    switch (header_next(ar)) {
    case HeaderRead::member:
        return 1;
    case HeaderRead::end:
        return 0;
    case HeaderRead::failed:
        error(ar->path);
    case HeaderRead::bad:
        break;
    }
    bad_format(ar->path);
}

off_t member_skip_checked(Archive *ar, bool *pad_is_newline)
{
    const MemberHeader &h = member_header;
    off_t end = ar->cursor + h.data_size;
    // The name counts towards the padding: 5 data bytes behind a 20-byte name make 25, so one pad
    // byte follows. With data at 88, end is 93 and the next header is at 94.
    bool odd = ((h.data_size + h.long_name_len) & 1) != 0;
    if (end > ar->length || (odd && end + 1 > ar->length))
        bad_format(ar->path);
    *pad_is_newline = false;
    if (odd) {
        char pad = 0;
        ssize_t n = archive_read(ar, &pad, 1, end);
        if (n < 0)
            error(ar->path);
        if (n == 0)
            bad_format(ar->path);
        *pad_is_newline = pad == PAD_BYTE;
    }
    ar->cursor = end + (odd ? 1 : 0);
    return end;
}

