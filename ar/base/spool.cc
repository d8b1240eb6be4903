// Spool files. The directory is chosen on first use: "." with -l, else
// TMPDIR as it is (an empty one gives the root directory), else /tmp;
// TMPDIR is read once.
//
// Why no run leaves a spool file behind:
//   1. Where the file system makes unnamed files (O_TMPFILE), a spool file
//      has no name at any moment: not even SIGKILL can leave one.
//   2. Elsewhere it is made from the template ar.XXXXXX in that directory
//      and unlinked at once, with every signal that can be held held back
//      while it has its name: only SIGKILL, or a crash, in those two calls
//      leaves one.
#include "ar/base/spool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "ar/base/failure.h"
#include "ar/base/fileio.h"
#include "ar/base/guard.h"
#include "ar/base/options.h"

const char spool_name[] = "temporary file";

namespace {

constexpr char TEMPLATE[] = "/ar.XXXXXX";
bool tmpdir_read = false;

}  // namespace

int spool_create()
{
    if (!tmpdir_read && spool_dir == nullptr) {
        spool_dir = getenv("TMPDIR");
        tmpdir_read = true;
    }
    char path[4096];
    int n = snprintf(path, sizeof path, "%s%s", spool_dir != nullptr ? spool_dir : "/tmp",
                     TEMPLATE);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        errno = ENAMETOOLONG;
        error(spool_name);
    }
    // The directory is the path without the template's slash and name: the
    // root directory for an empty TMPDIR.
    char dir[sizeof path];
    directory_of(path, dir, sizeof dir);
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    if (!no_unnamed_files(errno))
        error(spool_name);

    // No signal may end the run while the spool file still has a name.
    guard_begin();
    fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
        int saved = errno;
        guard_end();
        errno = saved;
        error(spool_name);
    }
    unlink(path);
    guard_end();
    return fd;
}
