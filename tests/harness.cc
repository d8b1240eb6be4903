/*
 * Runs programs in child processes and collects their output and how they ended, with helpers for
 * tracing under strace, waiting for another process to reach a state, and handling files. ar_at
 * and traced_ar_at get an argument vector from ar_command, which puts in a copy of the program
 * when another user is chosen, and pass it to run, which forks, prepares the child, drains its
 * pipes and reaps it. start_held instead leaves the program stopped under strace and hands both
 * pids to the caller. Several helpers reap the child they wait for, so a pid must not be waited
 * for again after them.
 */
#include "tests/harness.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <cerrno>
#include <dirent.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <ftw.h>
#include <poll.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads errno here, so it has to be called directly after the call that failed, before another one
// can overwrite errno.
void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + strerror(errno));
}

// Reads both pipes in one poll loop. Reading one to its end first could block for good: the child
// might fill the other pipe and stop there. Both descriptors are closed on a normal return.
void drain(int out_fd, int err_fd, std::string &out, std::string &err)
{
    // poll passes over negative descriptors, so -1 marks a stream that is finished, or that was
    // never captured.
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = (out_fd >= 0) + (err_fd >= 0);
    if (out_fd < 0)
        fds[0].fd = -1;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            // Events other than POLLIN go on to the read as well: a hang-up with nothing left to
            // read then gives 0, which is how a stream ends below.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            } else {
                (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
            }
        }
    }
}

}  // namespace

RunResult run(const std::vector<std::string> &argv, const RunOptions &options)
{
    std::vector<std::string> env;
    if (options.clean_env) {
        env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC"};
    } else {
        for (char **e = environ; *e != nullptr; ++e)
            env.emplace_back(*e);
    }
    for (const std::string &e : options.env) {
        // The name keeps its '=', so "PATH=/x" is compared as "PATH=" and cannot replace a
        // variable such as "PATHS=...".
        std::string name = e.substr(0, e.find('=') + 1);
        bool replaced = false;
        for (std::string &have : env)
            if (have.compare(0, name.size(), name) == 0) {
                have = e;
                replaced = true;
            }
        if (!replaced)
            env.push_back(e);
    }
    // These hold pointers into the strings of argv and env, so env must be complete before this
    // point and neither may change until the child has called execve.
    std::vector<char *> cargv, cenv;
    for (const std::string &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string &e : env)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    // out_pipe stays at -1 when standard output goes to a file; drain and the close in the parent
    // both test for that.
    int out_pipe[2] = {-1, -1}, err_pipe[2];
    if (options.stdout_path.empty() && pipe(out_pipe) != 0)
        fail("pipe");
    if (pipe(err_pipe) != 0)
        fail("pipe");
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // A program that reads standard input meets end of file at once and does not wait on the
        // terminal of the test.
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        if (options.stdout_path.empty()) {
            dup2(out_pipe[1], 1);
        } else {
            int o = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0)
                _exit(127);
            dup2(o, 1);
        }
        dup2(err_pipe[1], 2);
        // Drops the pipe ends that were duplicated above and whatever else the test has open below
        // 1024, so the program starts with the standard descriptors alone.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        // Comes after the dup2 calls, which would open these descriptors again. With 2 in the
        // list, the message about a failed execve is lost too, and only status 127 shows it.
        for (int fd : options.closed)
            close(fd);
        // The output file was opened before this, so a relative stdout_path is taken from the
        // test's directory, while a relative argv[0] is taken from options.cwd.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(127);
        // Ignored signals and the blocked mask survive execve, so both are reset here. The calls
        // for SIGKILL and SIGSTOP fail, which does no harm.
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.uid >= 0) {
            // The groups go first, because after setuid the process no longer has the privilege to
            // change them. A uid needs a gid with it: setgid refuses -1, and the child then ends
            // with 126.
            if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.gid)) != 0 ||
                setuid(static_cast<uid_t>(options.uid)) != 0)
                _exit(126);
        }
        if (options.fsize_limit != RLIM_INFINITY) {
            // Soft and hard limit are equal, so an unprivileged program cannot raise it again.
            // SIGXFSZ is at its default by now, so a write beyond the limit kills a program that
            // does not handle that signal.
            struct rlimit rl = {options.fsize_limit, options.fsize_limit};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        // execve does not search PATH, so argv[0] has to be a path.
        execve(cargv[0], cargv.data(), cenv.data());
        // Seen in the result as status 127 with this line.
        std::string why = std::string("harness: cannot run ") + cargv[0] + ": " +
                          strerror(errno) + "\n";
        ssize_t ignored = write(2, why.data(), why.size());
        (void)ignored;
        // _exit skips the static destructors and stdio buffers inherited from the test, which exit
        // would run and flush a second time.
        _exit(127);
    }
    if (out_pipe[1] >= 0)
        close(out_pipe[1]);
    // The parent's copies of the write ends must be closed before drain, or its reads would never
    // see end of file.
    close(err_pipe[1]);
    RunResult r;
    drain(out_pipe[0], err_pipe[0], r.out, r.err);
    int status;
    // Waiting comes after draining: a child blocked on a full pipe would never end. drain returns
    // only when every holder of the write ends is gone, including processes the program left
    // behind.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");
    if (WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}

namespace {

// A new directory under $TMPDIR (or /tmp), mode 0700: its path.
std::string new_temp_dir(const char *kind)
{
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base ? base : "/tmp") + "/" + kind +
                        ".XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer with its
    // own terminating NUL.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        fail("mkdtemp");
    return buf.data();
}

// The directory of the copies from program_for: 0755 under $TMPDIR (or
// /tmp), removed at the end of the process that made it, never by a child
// that leaves through exit().
struct CopiesDir {
    // Empty until program_for makes the directory; the destructor then has nothing to remove.
    std::string path;
    pid_t maker = 0;
    std::vector<std::pair<std::string, std::string>> copies;  // original, copy
    ~CopiesDir()
    {
        if (maker != getpid() || path.empty())
            return;
        // FTW_DEPTH visits the contents before their directory, so remove finds each directory
        // empty. FTW_PHYS keeps the walk from following symbolic links out of the tree.
        nftw(
            path.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
};

// Copies the file from to the new file to with mode 0755; the descriptor
// being written is never inherited, so no child's exec can meet it open.
void copy_program(const std::string &from, const std::string &to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        fail("open " + from);
    // O_EXCL makes an existing file an error, so a copy is never written over another one.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (out < 0)
        fail("open " + to);
    char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, static_cast<size_t>(n)) != n)
            fail("write " + to);
    if (n < 0)
        fail("read " + from);
    // fchmod sets the exact mode, whereas the mode given to open is reduced by the umask. close is
    // checked because a write error may be reported only there.
    if (fchmod(out, 0755) != 0 || close(out) != 0)
        fail("close " + to);
    close(in);
}

}  // namespace

std::string program_for(const std::string &path, const RunOptions &options)
{
    if (options.uid < 0)
        return path;
    // One directory serves the whole process, and its destructor runs when the process exits.
    static CopiesDir dir;
    if (dir.path.empty()) {
        dir.path = new_temp_dir("artest-programs");
        dir.maker = getpid();
        // mkdtemp creates the directory with mode 0700, which would keep the other user out.
        if (chmod(dir.path.c_str(), 0755) != 0)
            fail("chmod " + dir.path);
    }
    // The lookup is by the exact text of path, so a program is copied on its first use and later
    // calls return the same copy.
    for (const auto &c : dir.copies)
        if (c.first == path)
            return c.second;
    // Each program in a directory of its own, under its own file name.
    std::string sub = dir.path + "/" + std::to_string(dir.copies.size());
    // The directories are numbered by the copies made so far: 0 for the first program, 1 for the
    // second. chmod restores the bits that the umask took from mkdir.
    if (mkdir(sub.c_str(), 0755) != 0 || chmod(sub.c_str(), 0755) != 0)
        fail("mkdir " + sub);
    size_t slash = path.rfind('/');
    std::string copy = sub + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
    copy_program(path, copy);
    dir.copies.emplace_back(path, copy);
    return copy;
}

std::vector<std::string> ar_command(std::vector<std::string> args, const RunOptions &opt)
{
    args.insert(args.begin(), program_for(TEST_AR, opt));
    return args;
}

Ran ar_at(const std::string &cwd, std::vector<std::string> args, RunOptions opt)
{
    args = ar_command(std::move(args), opt);
    opt.cwd = cwd;
    Ran ran{args, run(args, opt)};
    return ran;
}

Ran ar(const TempDir &dir, std::vector<std::string> args, RunOptions opt)
{
    return ar_at(dir.path(), std::move(args), std::move(opt));
}

std::vector<std::string> with_archive(std::vector<std::string> args, const std::string &archive)
{
    // Only an argument that is exactly "lib.a" is replaced; "sub/lib.a" stays as it is.
    for (std::string &a : args)
        if (a == "lib.a")
            a = archive;
    return args;
}

std::string files_made(const std::string &dir, bool dated)
{
    std::string all;
    // list_dir sorts the names, so two directories with equal files give equal strings whatever
    // order the file system lists them in.
    for (const std::string &name : list_dir(dir)) {
        struct stat st;
        stat((dir + "/" + name).c_str(), &st);
        all += name + " " + (dated ? std::to_string(st.st_mtime) : "") + "\n" +
               read_file(dir + "/" + name);
    }
    return all;
}

bool strace_usable()
{
    // -1 means not asked yet. The answer is kept because each question starts a shell and strace.
    static int answer = -1;
    if (answer < 0)
        answer = system("strace -o /dev/null true >/dev/null 2>&1") == 0 ? 1 : 0;
    return answer == 1;
}

// The setters return *this so that calls can be chained. program, quiet, log, trace and signals
// keep the last value given, while path and inject add to a list.
Strace &Strace::program(std::string path)
{
    program_ = std::move(path);
    return *this;
}

Strace &Strace::quiet(int level)
{
    quiet_ = level;
    return *this;
}

Strace &Strace::log(std::string path)
{
    log_ = std::move(path);
    return *this;
}

Strace &Strace::follow()
{
    follow_ = true;
    return *this;
}

Strace &Strace::show_paths()
{
    show_paths_ = true;
    return *this;
}

Strace &Strace::summary()
{
    summary_ = true;
    return *this;
}

Strace &Strace::path(std::string path)
{
    paths_.push_back(std::move(path));
    return *this;
}

Strace &Strace::trace(std::string set)
{
    trace_ = std::move(set);
    return *this;
}

Strace &Strace::signals(std::string set)
{
    signals_ = std::move(set);
    return *this;
}

Strace &Strace::inject(std::string clause)
{
    injections_.push_back(std::move(clause));
    return *this;
}

Strace &Strace::signal_at(const std::string &call, const std::string &sig, int when)
{
    // Replaces a set given to trace before, and a later trace replaces this one.
    // signal_at("pread64", "SIGSTOP", 2) gives trace=pread64 and
    // inject=pread64:signal=SIGSTOP:when=2.
    trace(call);
    return inject(call + ":signal=" + sig + ":when=" + std::to_string(when));
}

std::vector<std::string> Strace::command(const std::vector<std::string> &argv) const
{
    std::vector<std::string> out = {program_};
    if (follow_)
        out.push_back("-f");
    out.push_back(quiet_ >= 2 ? "-qq" : "-q");
    if (show_paths_)
        out.push_back("-y");
    if (summary_)
        out.push_back("-c");
    out.insert(out.end(), {"-o", log_});
    for (const std::string &p : paths_)
        out.insert(out.end(), {"-P", p});
    if (!trace_.empty())
        out.insert(out.end(), {"-e", "trace=" + trace_});
    if (!signals_.empty())
        out.insert(out.end(), {"-e", "signal=" + signals_});
    for (const std::string &i : injections_)
        out.insert(out.end(), {"-e", "inject=" + i});
    // The program's vector comes last, because strace takes the first argument that is not an
    // option as the command to run.
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

Ran traced_ar_at(const Strace &s, const std::string &cwd, std::vector<std::string> args,
                 RunOptions opt)
{
    // Only ar is swapped for its copy. With opt.uid set, strace itself runs as that user too,
    // since run changes the user before it starts argv[0].
    std::vector<std::string> argv = s.command(ar_command(std::move(args), opt));
    opt.cwd = cwd;
    Ran ran{argv, run(argv, opt)};
    // strace's notes, such as how it resolved a path of -P.
    const std::string &err = ran.r.err;
    std::string own;
    for (size_t at = 0, end; at < err.size(); at = end) {
        end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        // strace signs its notes with "strace: " or with the path it was started by. For
        // "/usr/bin/strace" the second test compares 15 + 2 characters, the 2 being ": ". Other
        // lines are kept with their newlines.
        if (err.compare(at, 8, "strace: ") != 0 &&
            err.compare(at, argv[0].size() + 2, argv[0] + ": ") != 0)
            own.append(err, at, end - at);
    }
    ran.r.err = own;
    return ran;
}

Ran traced_ar(const Strace &s, const TempDir &dir, std::vector<std::string> args, RunOptions opt)
{
    return traced_ar_at(s, dir.path(), std::move(args), std::move(opt));
}

#if defined(__i386__)
const char *const TRUNCATE_CALL = "ftruncate64";
const char *const SENDFILE_CALL = "sendfile64";
#else
const char *const TRUNCATE_CALL = "ftruncate";
const char *const SENDFILE_CALL = "sendfile";
#endif

namespace {

// The kernel lists children under the thread that created them, so the list of each thread is
// read. A process that is gone gives an empty result.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> kids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return kids;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE *f = fopen((dir + "/" + e->d_name + "/children").c_str(), "r");
        long k;
        while (f != nullptr && fscanf(f, "%ld", &k) == 1)
            kids.push_back(static_cast<pid_t>(k));
        if (f != nullptr)
            fclose(f);
    }
    closedir(d);
    return kids;
}

}  // namespace

std::map<std::string, long> call_counts(const std::string &summary)
{
    std::map<std::string, long> calls;
    std::istringstream in(summary);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string word;
        while (fields >> word)
            f.push_back(word);
        // "% time seconds usecs/call calls [errors] syscall"
        if (f.size() < 5 || !isdigit(static_cast<unsigned char>(f[0][0])) || f.back() == "total")
            continue;
        // The errors column may be absent, so the name is taken from the end and the count from
        // the fourth column: "50.00 0.000010 5 2 1 openat" gives 2 for openat. The heading and the
        // dashed rules were skipped above because they do not start with a digit.
        calls[f.back()] = std::stol(f[3]);
    }
    return calls;
}

long call_count(const std::map<std::string, long> &calls, const std::string &name)
{
    auto it = calls.find(name);
    return it == calls.end() ? 0 : it->second;
}

// Polls the log and counts the stop lines from its beginning, so stops is a total for the whole
// log: to wait for a second stop, pass 2. The traced program is found as strace's first child.
pid_t wait_for_strace_stop(pid_t strace_pid, const std::string &log, int stops)
{
    const std::string stopped = "--- stopped by SIGSTOP ---";
    pid_t held = -1;
    bool ended = false;
    bool reached = wait_until([&] {
        int status;
        // This reaps strace when it has ended, so after a result of -1 the caller has no process
        // left to wait for.
        if (waitpid(strace_pid, &status, WNOHANG) == strace_pid)
            return ended = true;
        std::vector<pid_t> kids = children_of(strace_pid);
        int seen = 0;
        // strace may not have created the log yet, and read_file throws for a file it cannot open.
        if (!kids.empty() && file_exists(log)) {
            std::string text = read_file(log);
            for (size_t at = text.find(stopped); at != std::string::npos;
                 at = text.find(stopped, at + 1))
                ++seen;
        }
        if (seen >= stops)
            held = kids[0];
        return seen >= stops;
    });
    // The children are looked up while strace still lives; once it is gone they would have another
    // parent and could no longer be found through it.
    if (!reached) {
        // Never stopped: the run and its strace go, and the caller fails.
        for (pid_t kid : children_of(strace_pid))
            kill(kid, SIGKILL);
        kill(strace_pid, SIGKILL);
        waitpid(strace_pid, nullptr, 0);
    }
    return ended ? -1 : held;
}

pid_t start_program(const std::vector<std::string> &argv, const std::string &cwd, int out_fd,
                    int err_fd)
{
    // Writes out buffered stdio data before the fork, so the child does not carry a second copy of
    // it.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        // Unlike in run, the child keeps the test's environment, its standard input and its other
        // descriptors that are not close-on-exec.
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char *> v;
        for (const std::string &a : argv)
            v.push_back(const_cast<char *>(a.c_str()));
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    return pid;
}

HeldRun start_held(const std::vector<std::string> &argv, const std::string &cwd,
                   const std::string &log, int out_fd, int err_fd)
{
    // A log left by an earlier run would show its stop as this one's.
    unlink(log.c_str());
    int null_fd = open("/dev/null", O_WRONLY);
    HeldRun h;
    h.strace = start_program(argv, cwd, out_fd >= 0 ? out_fd : null_fd,
                             err_fd >= 0 ? err_fd : null_fd);
    // The child holds its own duplicates by now, so closing this one does not affect its output.
    close(null_fd);
    h.stopped = wait_for_strace_stop(h.strace, log);
    return h;
}

// The descriptors are opened from the path members, which works because the paths are declared
// before them and members are initialised in that order. There is no destructor, so the
// descriptors stay open until close_here.
OutputFiles::OutputFiles(const std::string &dir, const std::string &name)
    : out_path(dir + "/" + name + ".out"), err_path(dir + "/" + name + ".err"),
      out_fd(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)),
      err_fd(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644))
{
}

void OutputFiles::close_here()
{
    close(out_fd);
    close(err_fd);
}

bool wait_until(const std::function<bool()> &reached)
{
    // 120000 sleeps of 1 ms make the two minutes; the time spent inside reached() comes on top.
    // The call after the loop catches a state reached during the last sleep.
    for (int i = 0; i < 120000; ++i) {
        if (reached())
            return true;
        usleep(1000);  // a state to reach, not a time to pass
    }
    return reached();
}

bool pipe_holds(int fd, int bytes)
{
    int queued = 0;
    // FIONREAD reports the unread bytes without taking them, so the data is still there for a
    // later read.
    return ioctl(fd, FIONREAD, &queued) == 0 && queued >= bytes;
}

bool flock_waited_for(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    char id[64];
    // /proc/locks writes the device in hex and the inode in decimal: device 8:1 with inode 1234 is
    // " 08:01:1234 ". The spaces on both sides keep inode 123 from matching 1234.
    snprintf(id, sizeof id, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    for (const std::string &line : split_lines(read_file("/proc/locks")))
        if (line.find(" -> FLOCK ") != std::string::npos && line.find(id) != std::string::npos)
            return true;
    return false;
}

int exit_status(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// The start of /proc/PID/what, or "" when it cannot be read (the process
// ended).
std::string proc_start(pid_t pid, const char *what)
{
    std::string path = "/proc/" + std::to_string(pid) + "/" + what;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "";
    char buf[64] = {};
    // Takes at most 63 bytes, enough for the first word, which is what the callers look at.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

bool waiting_in(pid_t pid, long call)
{
    std::string text = proc_start(pid, "syscall");
    // The file starts with the call number in decimal, and atol stops at the space after it. Empty
    // text is ruled out first because atol would turn it into 0, which can itself be a call
    // number.
    return !text.empty() && atol(text.c_str()) == call;
}

bool waiting_for_fifo_partner(pid_t pid)
{
    std::string where = proc_start(pid, "wchan");
    // The name reported depends on which kernel function the process sleeps in, so either is
    // accepted. The file has no trailing newline, so the whole text can be compared.
    return where == "wait_for_partner" || where == "fifo_open";
}

bool ended_within(pid_t pid, int seconds, int *status)
{
    // 100 polls of 10 ms make a second, so 5 seconds are 500 polls; with 0 the child is killed
    // without a poll. The child is reaped on both ways out, and *status is filled.
    for (int i = 0; i < seconds * 100; ++i) {
        if (waitpid(pid, status, WNOHANG) == pid)
            return true;
        usleep(10000);  // a state to reach, not a time to pass
    }
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

std::ostream &operator<<(std::ostream &os, const Labelled &row)
{
    return os << row.label;
}

std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    // readdir promises no order, so sorting is what makes the results comparable. A directory that
    // cannot be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    // A final newline adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a",
    // "" and "b". Empty text gives no lines.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string hex(const std::string &bytes)
{
    std::string out;
    char line[128];
    // Each row is an offset, the bytes in hex and the same bytes as text, with a dot for what is
    // not printable ASCII: "AB" and a newline give "000000  41 42 0a  AB.". A short last row is
    // not padded, so its text stands further left.
    for (size_t i = 0; i < bytes.size(); i += 16) {
        int n = snprintf(line, sizeof line, "%06zx ", i);
        out.append(line, static_cast<size_t>(n));
        std::string text;
        for (size_t j = i; j < i + 16 && j < bytes.size(); ++j) {
            unsigned char c = static_cast<unsigned char>(bytes[j]);
            n = snprintf(line, sizeof line, " %02x", c);
            out.append(line, static_cast<size_t>(n));
            text += (c >= 32 && c < 127) ? static_cast<char>(c) : '.';
        }
        out += "  " + text + "\n";
    }
    return out;
}

std::string describe(const std::vector<std::string> &argv, const RunResult &r)
{
    std::string s = "command:";
    for (const std::string &a : argv)
        s += " '" + a + "'";
    s += "\nstatus: " + std::to_string(r.status) + " signal: " + std::to_string(r.signal);
    s += "\nstdout:\n" + r.out + "\nstdout hex:\n" + hex(r.out);
    s += "\nstderr:\n" + r.err + "\n";
    return s;
}

TempDir::TempDir() : path_(new_temp_dir("artest")) {}

TempDir::~TempDir()
{
    nftw(
        path_.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string &path, const std::string &bytes, int mode)
{
    // mode counts only when the file is created, and the umask reduces it; an existing file is
    // emptied and keeps its mode.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        fail("open " + path);
    // The bytes go out in a single write, and a short count is treated as a failure.
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fail("write " + path);
    close(fd);
}

std::string read_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        fail("open " + path);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link whose target is missing counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void set_mtime(const std::string &path, long seconds)
{
    struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
    if (utimes(path.c_str(), tv) != 0)
        fail("utimes " + path);
}

void make_dirs(const std::string &path)
{
    // Starting at 1 skips a leading '/', which would give an empty first part. "/a/b" makes "/a"
    // at i = 2 and "/a/b" at i = 4. EEXIST is accepted, so existing directories are no error.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                fail("mkdir " + part);
        }
    }
}

void install_standin(const std::string &dir, const std::string &relative)
{
    std::string path = dir + "/" + relative;
    // path holds at least the '/' added above, so rfind finds one; everything before the last
    // slash is created as directories.
    make_dirs(path.substr(0, path.rfind('/')));
    if (symlink(STANDIN, path.c_str()) != 0)
        fail("symlink " + path);
}

std::string ranlib_relative_path()
{
    // Drops the first two characters of the prefix and uses the rest relative to a test directory.
    // substr throws if the prefix is shorter than that.
    return std::string(TEST_TOOLCHAIN_PREFIX).substr(2) + "/bin/i686-keltra-osmira10-ranlib";
}

// The pipe carries the handshake: the child writes one byte once it has the lock, and the parent
// blocks until that byte or end of file arrives.
pid_t hold_lock(const std::string &path, const std::function<bool(int fd)> &work)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    fflush(nullptr);
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        int fd = open(path.c_str(), O_RDWR);
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "L", 1) != 1)
            _exit(1);
        // The lock goes when the child ends and its descriptor closes. _exit keeps the child from
        // running the test process's exit handlers.
        _exit(work(fd) ? 0 : 1);
    }
    // Must come before the read: while the parent held a write end, a child that failed without
    // writing would leave the read waiting for good.
    close(ready[1]);
    char c;
    bool held = holder > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    // A child that failed to take the lock is reaped here, so a result of -1 leaves the caller
    // nothing to wait for.
    if (!held && holder > 0) {
        waitpid(holder, nullptr, 0);
        return -1;
    }
    return held ? holder : -1;
}
