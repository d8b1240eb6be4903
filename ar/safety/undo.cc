// Putting an archive back. Bytes first, then the mark: a run stopped in
// between finds the mark again, and doing the same step once more gives
// the same archive.
#include "ar/safety/undo.h"

#include <sys/stat.h>
#include <unistd.h>

#include "ar/base/fileio.h"
#include "ar/base/format.h"
#include "ar/safety/count.h"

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

bool undo_clear_mark_counted(int fd, const char *mark, bool counted)
{
    return (!counted || count_step(fd)) && undo_clear_mark(fd, mark);
}

bool undo_from_journal(int fd, Journal *j, const char *mark)
{
    if (!journal_undo(j, fd) || !undo_clear_mark_counted(fd, mark, j->count_before != COUNT_NONE)) {
        journal_close(j);
        return false;
    }
    // Readers that read through the journal by the change time learn that
    // its change has ended.
    struct stat st;
    journal_remove(j, fstat(fd, &st) == 0 ? &st : nullptr);
    return true;
}
