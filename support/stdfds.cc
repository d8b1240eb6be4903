#include "support/stdfds.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

void standard_descriptors_reserve()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor is fd: every one below it is open now.
        int got = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (got >= 0 && got != fd)
            close(got);
        if (got != fd)
            _exit(1);
    }
}
