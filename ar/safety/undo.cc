// Putting an archive back. Bytes first, then the mark: a run stopped in
// between finds the mark again, and doing the same step once more gives
// the same archive.
#include "ar/safety/undo.h"

#include <unistd.h>

#include "ar/base/fileio.h"
#include "ar/base/format.h"

bool undo_cut_back(int fd, off_t length)
{
    return ftruncate(fd, length) == 0 && fdatasync(fd) == 0;
}

bool undo_clear_mark(int fd, const char *mark)
{
    if (!pwrite_all(fd, ARCHIVE_MAGIC, MAGIC_SIZE, 0))
        return false;
    if (fdatasync(fd) == 0)
        return true;
    pwrite_all(fd, mark, MAGIC_SIZE, 0);
    return false;
}

bool undo_from_journal(int fd, Journal *j, const char *mark)
{
    if (!journal_undo(j, fd) || !undo_clear_mark(fd, mark)) {
        journal_close(j);
        return false;
    }
    journal_remove(j, nullptr);
    return true;
}
