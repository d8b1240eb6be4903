// Spool files. The directory is chosen on first use: "." with -l, else
// TMPDIR as it is (an empty one gives "/ar.XXXXXX"), else /tmp; TMPDIR is
// read once. The file is made from the template ar.XXXXXX and unlinked at
// once, with every signal held back while it has a name.
#include "ar/base/spool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "ar/base/failure.h"
#include "ar/base/guard.h"
#include "ar/base/options.h"

const char spool_name[] = "temporary file";

namespace {

bool tmpdir_read = false;

}  // namespace

int spool_create()
{
    if (!tmpdir_read && spool_dir == nullptr) {
        spool_dir = getenv("TMPDIR");
        tmpdir_read = true;
    }
    char path[4096];
    int n;
    if (spool_dir != nullptr)
        n = snprintf(path, sizeof path, "%s/%s", spool_dir, "ar.XXXXXX");
    else
        n = snprintf(path, sizeof path, "%s", "/tmp/ar.XXXXXX");
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        errno = ENAMETOOLONG;
        error(spool_name);
    }

    // No signal may end the run while the spool file still has a name.
    guard_begin();
    int fd = mkostemp(path, O_CLOEXEC);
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
