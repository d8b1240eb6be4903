// The count of changes in place. It is a decimal number in the attribute
// user.ar.changes; a file system without user attributes keeps none, and
// its readers never take a grown archive for appends alone.
#include "ar/safety/count.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/xattr.h>

namespace {

constexpr char COUNT_NAME[] = "user.ar.changes";

bool no_attributes(int e)
{
    return e == ENOTSUP || e == EOPNOTSUPP;
}

}  // namespace

int64_t change_count_read(int fd)
{
    char text[24];
    ssize_t n = fgetxattr(fd, COUNT_NAME, text, sizeof text - 1);
    if (n < 0)
        return errno == ENODATA ? 0 : -1;
    text[n] = '\0';
    char *end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value < 0)
        return -1;
    return value;
}

bool change_count_add(int fd)
{
    int64_t count = change_count_read(fd);
    if (count < 0) {
        // No attributes here, or one this run cannot read: readers see no
        // count either way (they read it as this run does).
        char probe;
        if (fgetxattr(fd, COUNT_NAME, &probe, 0) < 0 && no_attributes(errno))
            return true;
        count = 0;
    }
    char text[24];
    int n = snprintf(text, sizeof text, "%lld", static_cast<long long>(count + 1));
    // Where the count reads but cannot be set, readers would trust a count
    // that stood still: the change may not go on.
    return fsetxattr(fd, COUNT_NAME, text, static_cast<size_t>(n), 0) == 0;
}
