// The count of changes in place: a decimal number in the attribute
// user.ar.changes. Where a file system keeps no user attributes, or the
// attribute cannot be set, there is none, and readers go by the change
// time, which the changes then make move visibly (ar/write/change.cc).
#include "ar/safety/count.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/xattr.h>

namespace {

constexpr char COUNT_NAME[] = "user.ar.changes";
// A count this large is not grown: no archive has as many changes, and one
// more must not overflow.
constexpr int64_t COUNT_LIMIT = int64_t{1} << 62;

bool count_set(int fd, int64_t value)
{
    char text[24];
    int n = snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    return fsetxattr(fd, COUNT_NAME, text, static_cast<size_t>(n), 0) == 0;
}

}  // namespace

int64_t count_read(int fd)
{
    char text[24];
    ssize_t n = fgetxattr(fd, COUNT_NAME, text, sizeof text - 1);
    if (n <= 0)
        return COUNT_NONE;
    text[n] = '\0';
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] < '0' || text[0] > '9' ||
        value >= COUNT_LIMIT)
        return COUNT_NONE;
    return value;
}

bool count_ready(int fd, int64_t count)
{
    if (count_set(fd, count))
        return true;
    // A count that readers see but that cannot be moved would tell them
    // that nothing changed.
    if (fremovexattr(fd, COUNT_NAME) != 0) {
        // It stays: nothing more can be done here (see the manual's
        // SAFETY on what the count cannot guard).
    }
    return false;
}

bool count_step(int fd)
{
    int64_t count = count_read(fd);
    return count == COUNT_NONE || count_set(fd, count + 1);
}

int64_t count_start(int fd)
{
    int64_t count = count_read(fd);
    if (count != COUNT_NONE)
        return count;
    // A file system without user attributes, or one that refuses them:
    // the archive goes by the change time.
    return count_set(fd, 0) ? 0 : COUNT_NONE;
}
