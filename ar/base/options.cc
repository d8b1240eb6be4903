/*
 * Holds the run-wide option state and splits paths at the last slash, purely as text.
 */
#include "ar/base/options.h"

#include <cstring>

ArOptions ar_options = 0;
const char *position_arg = nullptr;
const char *position_name = nullptr;
const char *spool_dir = nullptr;
bool archive_written = false;
int stdout_failure = 0;

const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

bool directory_of(const char *path, char *dir, size_t size)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        if (size < 2)
            return false;
        strcpy(dir, ".");
        return true;
    }
    // A leading slash is kept as the directory: "/x" gives "/", "a/b" gives "a".
    size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    // Equality fails too, since the terminating zero needs a byte.
    if (len >= size)
        return false;
    memcpy(dir, path, len);
    dir[len] = '\0';
    return true;
}
