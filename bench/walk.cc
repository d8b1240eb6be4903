// The floor of a listing: a walk of an archive's headers over a mapping of
// the file, as the benchmark's baseline for the rows of many small members.
//
//   walk [-p] ARCHIVE [NAME...]
//
// Prints each member's name and a newline, as a listing does; with names,
// only the members of those names; with -p, the members' data instead. The
// output is gathered and written in blocks of 64 KiB. No checks beyond what
// keeps the walk inside the mapping: the archives are the benchmark's own.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char out[1 << 16];
size_t used = 0;

void put(const char *p, size_t len)
{
    if (used + len > sizeof out) {
        if (write(1, out, used) != static_cast<ssize_t>(used))
            _exit(1);
        used = 0;
    }
    if (len > sizeof out) {
        if (write(1, p, len) != static_cast<ssize_t>(len))
            _exit(1);
        return;
    }
    memcpy(out + used, p, len);
    used += len;
}

long decimal(const char *p, int width)
{
    long v = 0;
    for (int i = 0; i < width && p[i] >= '0' && p[i] <= '9'; ++i)
        v = v * 10 + (p[i] - '0');
    return v;
}

bool wanted(const char *name, size_t len, char **names, int count)
{
    if (count == 0)
        return true;
    for (int i = 0; i < count; ++i)
        if (strlen(names[i]) == len && memcmp(names[i], name, len) == 0)
            return true;
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    bool data = argc > 1 && strcmp(argv[1], "-p") == 0;
    int first = data ? 2 : 1;
    if (argc <= first) {
        fprintf(stderr, "usage: walk [-p] ARCHIVE [NAME...]\n");
        return 2;
    }
    int fd = open(argv[first], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return 1;
    size_t size = static_cast<size_t>(st.st_size);
    const char *map =
        static_cast<const char *>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
    if (map == MAP_FAILED)
        return 1;
    char **names = argv + first + 1;
    int count = argc - first - 1;
    size_t at = 8;
    while (at + 60 <= size) {
        const char *h = map + at;
        long field = decimal(h + 48, 10);
        const char *name = h;
        size_t len = 16;
        long area = 0;
        if (memcmp(h, "#1/", 3) == 0) {
            area = decimal(h + 3, 13);
            name = h + 60;
            len = strnlen(name, static_cast<size_t>(area));
        } else {
            while (len > 0 && name[len - 1] == ' ')
                --len;
        }
        if (wanted(name, len, names, count)) {
            if (data) {
                put(h + 60 + area, static_cast<size_t>(field - area));
            } else {
                put(name, len);
                put("\n", 1);
            }
        }
        at += 60 + static_cast<size_t>(field) + (field & 1);
    }
    if (used > 0 && write(1, out, used) != static_cast<ssize_t>(used))
        return 1;
    return 0;
}
