// Fuzz target for everything in ar that reads an archive: the header reader
// and the member walks of -t, -p, -x, -r, -d and -m (and the magic test of
// -q). Built with AFL++'s compiler and the address and undefined-behaviour
// sanitizers (cmake -DFUZZ=ON, fuzz/CMakeLists.txt); each input runs in its
// own forked process.
//
// The first byte of the input picks the command, the rest is the archive.
// The archive is written as lib.a into a fresh private directory beside a
// few member files, and ar's own main (compiled as ar_main) runs the command
// there with -S, so no ranlib runs. ar ends every run with exit(), an
// ordinary end for AFL++; a crash, a sanitizer report or a hang is a finding.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

int ar_main(int argc, char **argv);

namespace {

// The commands, after the program name; "lib.a" is the archive.
const char *const commands[][6] = {
    {"-tS", "lib.a"},
    {"-tvS", "lib.a"},
    {"-pS", "lib.a"},
    {"-pvS", "lib.a"},
    {"-xS", "lib.a"},
    {"-xoS", "lib.a"},
    {"-tS", "lib.a", "a.o", "b.o"},
    {"-pS", "lib.a", "b.o"},
    {"-xS", "lib.a", "a.o"},
    {"-tTS", "lib.a", "a_long_member_name.o"},
    {"-rS", "lib.a", "a.o"},
    {"-rS", "lib.a", "n.o"},
    {"-rbS", "a.o", "lib.a", "n.o"},
    {"-raS", "b.o", "lib.a", "a.o", "n.o"},
    {"-ruS", "lib.a", "a.o", "b.o"},
    {"-rTS", "lib.a", "a_long_member_name.o"},
    {"-dS", "lib.a", "a.o"},
    {"-dS", "lib.a", "n.o", "b.o"},
    {"-mS", "lib.a", "a.o"},
    {"-maS", "b.o", "lib.a", "a.o"},
    {"-mbS", "a.o", "lib.a", "b.o"},
    {"-qS", "lib.a", "n.o"},
};
constexpr size_t COMMAND_COUNT = sizeof commands / sizeof commands[0];
constexpr size_t MAX_INPUT = 1 << 20;

char work_dir[4096];

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void remove_work_dir()
{
    if (work_dir[0] != '\0')
        nftw(work_dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool put(const char *name, const void *data, size_t len)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, data, len) == static_cast<ssize_t>(len);
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    static unsigned char input[MAX_INPUT];
    int in = argc > 1 ? open(argv[1], O_RDONLY) : 0;
    if (in < 0)
        return 0;
    size_t len = 0;
    ssize_t n;
    while (len < MAX_INPUT && (n = read(in, input + len, MAX_INPUT - len)) > 0)
        len += static_cast<size_t>(n);
    if (len == 0)
        return 0;

    const char *base = getenv("TMPDIR");
    int w = snprintf(work_dir, sizeof work_dir, "%s/ar-fuzz.XXXXXX",
                     base != nullptr && *base != '\0' ? base : "/tmp");
    if (w < 0 || static_cast<size_t>(w) >= sizeof work_dir || mkdtemp(work_dir) == nullptr ||
        chdir(work_dir) != 0) {
        perror("ar_fuzz: work directory");
        abort();
    }
    // ar ends with exit(); the directory goes with it.
    atexit(remove_work_dir);
    if (mkdir("spool", 0755) != 0 || setenv("TMPDIR", "spool", 1) != 0 ||
        setenv("COMMAND_MODE", "legacy", 1) != 0 || !put("lib.a", input + 1, len - 1) ||
        !put("a.o", "replacement a\n", 14) || !put("b.o", "b", 1) ||
        !put("n.o", "a new member\n", 13) || !put("a_long_member_name.o", "long\n", 5)) {
        perror("ar_fuzz: setting up");
        abort();
    }

    const char *const *command = commands[input[0] % COMMAND_COUNT];
    char *args[8];
    int count = 0;
    args[count++] = const_cast<char *>("ar");
    for (int i = 0; i < 6 && command[i] != nullptr; ++i)
        args[count++] = const_cast<char *>(command[i]);
    args[count] = nullptr;
    ar_main(count, args);
    // ar_main never returns; should it, that is a finding too.
    abort();
}
