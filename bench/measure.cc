// Runs one command and reports how long it took and how much memory it
// used, as the benchmark driver needs it:
//
//   measure [-o FILE | -a FILE | -n] [-C DIR] [-s FILE] -- PROGRAM ARG...
//
// -o sends the command's standard output to FILE (created or truncated),
// -a appends it to FILE, -n sends it to /dev/null; -C runs it in DIR. -s
// makes FILE durable once the command has ended (fdatasync, inside the
// timed span), so that a plain copy or append can stand for what a tool
// that syncs its result must do. The report is one line on this program's
// own standard output:
//
//   <wall nanoseconds> <peak resident KiB> <exit status or 128+signal>
//
// The peak comes from wait4 on a child forked from this small process. A
// child of a large process (the Python driver) would report the parent's
// size instead, because the kernel carries the pre-exec peak across exec.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void usage()
{
    fprintf(stderr,
            "usage: measure [-o FILE | -a FILE | -n] [-C DIR] [-s FILE] -- PROGRAM ARG...\n");
    exit(2);
}

long long now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Writes the file's data, and the length that reaches it, to the disk;
// relative to the directory the command ran in, as the command saw it.
bool sync_file(const char *dir, const char *path)
{
    int dir_fd = dir != nullptr ? open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
    if (dir_fd == -1)
        return false;
    int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && fdatasync(fd) == 0;
    if (fd >= 0)
        close(fd);
    if (dir_fd != AT_FDCWD)
        close(dir_fd);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *out_path = nullptr;
    int out_flags = 0;
    const char *dir = nullptr;
    const char *sync_path = nullptr;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            out_path = argv[++i];
            out_flags = O_WRONLY | O_CREAT | O_TRUNC;
        } else if (strcmp(argv[i], "-a") == 0 && i + 1 < argc) {
            out_path = argv[++i];
            out_flags = O_WRONLY | O_CREAT | O_APPEND;
        } else if (strcmp(argv[i], "-n") == 0) {
            out_path = "/dev/null";
            out_flags = O_WRONLY;
        } else if (strcmp(argv[i], "-C") == 0 && i + 1 < argc) {
            dir = argv[++i];
        } else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            sync_path = argv[++i];
        } else {
            usage();
        }
    }
    if (i + 1 >= argc)
        usage();
    char **command = argv + i + 1;

    fflush(stdout);
    long long start = now_ns();
    pid_t pid = fork();
    if (pid < 0) {
        perror("measure: fork");
        return 2;
    }
    if (pid == 0) {
        if (out_path != nullptr) {
            int fd = open(out_path, out_flags, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) {
                perror(out_path);
                _exit(127);
            }
            close(fd);
        }
        if (dir != nullptr && chdir(dir) != 0) {
            perror(dir);
            _exit(127);
        }
        execv(command[0], command);
        perror(command[0]);
        _exit(127);
    }
    int status = 0;
    struct rusage usage_info;
    while (wait4(pid, &status, 0, &usage_info) < 0) {
        if (errno != EINTR) {
            perror("measure: wait4");
            return 2;
        }
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 0 && sync_path != nullptr && !sync_file(dir, sync_path)) {
        perror(sync_path);
        return 2;
    }
    long long elapsed = now_ns() - start;
    printf("%lld %ld %d\n", elapsed, usage_info.ru_maxrss, code);
    return 0;
}
