// Paths: where a missing archive is made, and where an archive's journals
// live.
#include "ar/safety/paths.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ar/base/options.h"
#include "ar/safety/journal.h"

namespace {

// Links followed from the archive's name to where a new archive is made.
constexpr int LINK_HOPS_MAX = 40;

}  // namespace

// Where a missing archive is made: where path leads, following symbolic
// links whose targets do not exist yet, so that a link to an archive still
// to be made gets its archive, not a file in its place.
const char *creation_path(const char *path)
{
    static char where[PATH_MAX];
    if (strlen(path) >= sizeof where)
        return path;
    strcpy(where, path);
    for (int hop = 0; hop < LINK_HOPS_MAX; ++hop) {
        char target[PATH_MAX];
        ssize_t n = readlink(where, target, sizeof target);
        if (n < 0)
            return where;  // not a link (or nothing there): made right here
        if (static_cast<size_t>(n) >= sizeof target)
            return path;
        target[n] = '\0';
        if (target[0] == '/') {
            strcpy(where, target);
            continue;
        }
        char dir[PATH_MAX];
        if (!directory_of(where, dir, sizeof dir) ||
            snprintf(where, sizeof where, "%s/%s", dir, target) >= static_cast<int>(sizeof where))
            return path;
    }
    return path;  // a loop: the open reports it
}

// Where the journal of the archive whose path (for an archive to be made,
// the path it is made at) is given lives, beside the file the name leads
// to; none when that cannot be found. The real path names it the same way
// for every run; where it cannot be had (a directory above the current
// one that this user may not search), the path with its last symbolic
// links followed leads to the same directory.
void find_journal_place(const char *path, bool exists, JournalPlace *place)
{
    place->dir[0] = place->usual[0] = '\0';
    char real[PATH_MAX];
    bool resolved;
    errno = 0;
    if (exists) {
        resolved = realpath(path, real) != nullptr;
    } else {
        char dir[PATH_MAX], real_dir[PATH_MAX];
        resolved = directory_of(path, dir, sizeof dir) && realpath(dir, real_dir) != nullptr &&
                   snprintf(real, sizeof real, "%s/%s",
                            strcmp(real_dir, "/") == 0 ? "" : real_dir,
                            base_name(path)) < static_cast<int>(sizeof real);
    }
    if (!resolved) {
        if (errno != EACCES)
            return;
        const char *where = exists ? creation_path(path) : path;
        if (strlen(where) >= sizeof real)
            return;
        strcpy(real, where);
    }
    journal_place(real, place);
}
