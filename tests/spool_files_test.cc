// Spool files: where they go (TMPDIR read once, at start), that a run whose
// spool directory cannot be used ends before it changes anything, that the
// signal mask is as it was after one is made, and that no run leaves one
// behind. spool_create is also called directly, in a forked child.

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ar/base/options.h"
#include "ar/base/spool.h"
#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

// Files in dir whose names begin with "ar.".
std::vector<std::string> spool_leftovers(const std::string &dir)
{
    std::vector<std::string> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strncmp(e->d_name, "ar.", 3) == 0)
                found.push_back(e->d_name);
        closedir(d);
    }
    return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// Spool files.

namespace {

// The child's /proc/self/fd, opened before /proc falls outside its root.
int proc_fd_dir = -1;

struct ChildReport {
    int status = -1;     // exit status, or -1 when killed
    std::string out;     // what the child reported through its pipe
    std::string err;     // its standard error
};

// Writes text to a file of /proc/self; false when that fails.
bool write_proc(const char *name, const std::string &text)
{
    int fd = open(name, O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Makes root the process's root directory. Without the privilege for that,
// a user namespace in which this user is root gives it, where the system
// allows such namespaces.
bool change_root(const std::string &root)
{
    if (chroot(root.c_str()) == 0)
        return true;
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER) != 0)
        return false;
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return false;
    return chroot(root.c_str()) == 0;
}

// Runs body in a forked child whose root directory is root (so spool files
// of fixed paths such as /tmp land inside the test's directory; "" keeps
// the root) and whose working directory is cwd under it. The body reports through the string it
// returns; a body that dies is seen through status and err. Returns false
// when the child could not change its root.
bool in_child(const std::string &root, const std::string &cwd,
              const std::function<std::string()> &body, ChildReport *report)
{
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        return false;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        dup2(err_pipe[1], 2);
        proc_fd_dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
        if ((!root.empty() && !change_root(root)) || chdir(cwd.c_str()) != 0) {
            static const char no_root[] = "NO-CHROOT";
            ssize_t ignored = write(out_pipe[1], no_root, sizeof no_root - 1);
            (void)ignored;
            _exit(77);
        }
        std::string said = body();
        ssize_t ignored = write(out_pipe[1], said.data(), said.size());
        (void)ignored;
        _exit(0);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out_pipe[0], buf, sizeof buf)) > 0)
        report->out.append(buf, static_cast<size_t>(n));
    while ((n = read(err_pipe[0], buf, sizeof buf)) > 0)
        report->err.append(buf, static_cast<size_t>(n));
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status;
    waitpid(pid, &status, 0);
    report->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return !(report->status == 77 && report->out == "NO-CHROOT");
}

// What the kernel says a descriptor refers to, with its state.
std::string describe_spool(int fd)
{
    char target[4096];
    ssize_t n = readlinkat(proc_fd_dir, std::to_string(fd).c_str(), target, sizeof target - 1);
    std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    struct stat st;
    fstat(fd, &st);
    int flags = fcntl(fd, F_GETFL);
    std::string s = path;
    s += S_ISREG(st.st_mode) ? " regular" : " other";
    s += " links=" + std::to_string(st.st_nlink);
    s += " size=" + std::to_string(st.st_size);
    s += (flags & O_ACCMODE) == O_RDWR ? " rdwr" : " not-rdwr";
    return s;
}

// For comparison: the number under which the kernel shows a file made
// without a name ("#" and its inode) as "#N", and the template's six X's
// in place of the ones mkstemp chose.
std::string masked(std::string s)
{
    size_t at = s.find("/#");
    if (at != std::string::npos) {
        size_t end = at + 2;
        while (end < s.size() && isdigit(static_cast<unsigned char>(s[end])))
            ++end;
        s.replace(at + 2, end - at - 2, "N");
    }
    at = s.find("ar.");
    if (at != std::string::npos && at + 9 <= s.size())
        s.replace(at + 3, 6, "XXXXXX");
    return s;
}

// Sets TMPDIR in the child as asked: unset for null.
void set_tmpdir(const char *value)
{
    if (value == nullptr)
        unsetenv("TMPDIR");
    else
        setenv("TMPDIR", value, 1);
}

}  // namespace

namespace {

struct DirectoryCase : Labelled {
    const char *tmpdir;    // null: unset
    bool local;            // -l: spool_dir is "."
    const char *expected;  // the spool's path seen from the changed root
};

class SpoolDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(SpoolDirectory, DirectoryChoice)
{
    const DirectoryCase &c = GetParam();
    TempDir root;
    make_dirs(root / "tmp");
    make_dirs(root / "var/tmp");
    make_dirs(root / "work");
    ChildReport rep;
    bool changed_root = in_child(root.path(), "/work", [&c]() {
        set_tmpdir(c.tmpdir);
        spool_dir = c.local ? "." : nullptr;
        const char *before = spool_dir;
        int fd = spool_create();
        std::string s = masked(describe_spool(fd));
        if (c.local && spool_dir != before)
            s += " spool_dir-changed";
        return s;
    }, &rep);
    if (!changed_root)
        GTEST_SKIP() << "changing the root directory needs privilege";
    EXPECT_EQ(rep.status, 0) << rep.err;
    EXPECT_EQ(rep.out, c.expected) << rep.err;
    EXPECT_EQ(rep.err, "");
    for (const char *d : {"", "tmp", "var/tmp", "work"})
        EXPECT_TRUE(spool_leftovers(root / d).empty()) << d;
}

INSTANTIATE_TEST_SUITE_P(
    SpoolFiles, SpoolDirectory,
    ::testing::Values(
        DirectoryCase{"TmpdirUnset", nullptr, false,
                      "/tmp/#N (deleted) regular links=0 size=0 rdwr"},
        DirectoryCase{"TmpdirSet", "/var/tmp", false,
                      "/var/tmp/#N (deleted) regular links=0 size=0 rdwr"},
        DirectoryCase{"TmpdirWithATrailingSlash", "/var/tmp/", false,
                      "/var/tmp/#N (deleted) regular links=0 size=0 rdwr"},
        DirectoryCase{"TmpdirEmpty", "", false, "/#N (deleted) regular links=0 size=0 rdwr"},
        DirectoryCase{"LocalIgnoresTmpdir", "/missing", true,
                      "/work/#N (deleted) regular links=0 size=0 rdwr"}),
    ByLabel());

}  // namespace

// TMPDIR is read once per process; later spool files use the first answer.
TEST(SpoolFiles, TmpdirIsReadOnce)
{
    TempDir root;
    make_dirs(root / "first");
    make_dirs(root / "second");
    ChildReport rep;
    bool changed_root = in_child(root.path(), "/", []() {
        spool_dir = nullptr;
        setenv("TMPDIR", "/first", 1);
        std::string s = masked(describe_spool(spool_create()));
        setenv("TMPDIR", "/second", 1);
        s += "; " + masked(describe_spool(spool_create()));
        s += std::string("; spool_dir=") + (spool_dir != nullptr ? spool_dir : "(null)");
        return s;
    }, &rep);
    if (!changed_root)
        GTEST_SKIP() << "changing the root directory needs privilege";
    EXPECT_EQ(rep.status, 0) << rep.err;
    EXPECT_EQ(rep.out,
              "/first/#N (deleted) regular links=0 size=0 rdwr; "
              "/first/#N (deleted) regular links=0 size=0 rdwr; spool_dir=/first");

    // Unset counts as an answer too: a TMPDIR that appears later is not used.
    TempDir root2;
    make_dirs(root2 / "tmp");
    make_dirs(root2 / "second");
    ChildReport unset;
    ASSERT_TRUE(in_child(root2.path(), "/", []() {
        spool_dir = nullptr;
        unsetenv("TMPDIR");
        std::string s = masked(describe_spool(spool_create()));
        setenv("TMPDIR", "/second", 1);
        s += "; " + masked(describe_spool(spool_create()));
        return s;
    }, &unset));
    EXPECT_EQ(unset.status, 0) << unset.err;
    EXPECT_EQ(unset.out,
              "/tmp/#N (deleted) regular links=0 size=0 rdwr; "
              "/tmp/#N (deleted) regular links=0 size=0 rdwr");
}

// However the spool file is made, the signal mask the caller had comes
// back exactly.
TEST(SpoolFiles, SignalMaskIsRestored)
{
    TempDir root;
    ChildReport rep;
    std::string spool = root.path();
    bool ran = in_child("", "/", [&spool]() {
        sigset_t mine, after;
        sigemptyset(&mine);
        sigaddset(&mine, SIGUSR1);
        sigprocmask(SIG_SETMASK, &mine, nullptr);
        spool_dir = spool.c_str();
        spool_create();
        sigprocmask(SIG_SETMASK, nullptr, &after);
        std::string s;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sigismember(&after, sig) == 1)
                s += std::to_string(sig) + " ";
        return s;
    }, &rep);
    ASSERT_TRUE(ran);
    EXPECT_EQ(rep.status, 0) << rep.err;
    EXPECT_EQ(rep.out, std::to_string(SIGUSR1) + " ");
    EXPECT_TRUE(spool_leftovers(root.path()).empty());
}

// Spool directories that cannot hold a spool file, each with the end of
// the report about it.
struct UnusableSpool {
    std::string dir;
    const char *text;
};

std::vector<UnusableSpool> unusable_spools(const TempDir &root)
{
    write_file(root / "plain", "not a directory");
    return {
        {root / "missing", ": temporary file: No such file or directory\n"},
        {root / "plain", ": temporary file: Not a directory\n"},
        {"/" + std::string(4100, 'd'), ": temporary file: File name too long\n"},
    };
}

TEST(SpoolFiles, UnusableDirectoryEndsTheRun)
{
    TempDir root;
    for (const UnusableSpool &c : unusable_spools(root)) {
        ChildReport rep;
        ASSERT_TRUE(in_child("", "/", [&c]() {
            spool_dir = c.dir.c_str();
            spool_create();
            return std::string("returned");
        }, &rep));
        EXPECT_EQ(rep.status, 1);
        EXPECT_EQ(rep.out, "");
        ASSERT_GE(rep.err.size(), strlen(c.text));
        EXPECT_EQ(rep.err.substr(rep.err.size() - strlen(c.text)), c.text) << rep.err;
    }
}

// The same seen from the command line: a rewrite that cannot make its spool
// file leaves the archive as it was.
TEST(SpoolFiles, RewriteWithUnusableTmpdir)
{
    TempDir dir;
    const std::string lib = archive_bytes({{"a.o", "A"}, {"b.o", "B"}});
    for (const UnusableSpool &c : unusable_spools(dir)) {
        write_file(dir / "lib.a", lib);
        RunOptions opt;
        opt.env = {"TMPDIR=" + c.dir};
        Ran d = ar(dir, {"-dS", "lib.a", "a.o"}, opt);
        EXPECT_EQ(d.r.status, 1) << d.text();
        EXPECT_EQ(d.r.err, std::string("ar") + c.text) << d.text();
        EXPECT_EQ(read_file(dir / "lib.a"), lib);
    }
}

TEST(SpoolFiles, RewriteLeavesNoSpoolFileBehind)
{
    TempDir dir;
    make_dirs(dir / "spool");
    write_file(dir / "lib.a", archive_bytes({{"a.o", "A"}, {"b.o", "B"}, {"c.o", "C"}}));
    RunOptions opt;
    opt.env = {"TMPDIR=" + (dir / "spool")};
    Ran d = ar(dir, {"-dS", "lib.a", "a.o"}, opt);
    ASSERT_EQ(d.r.status, 0) << d.text();
    EXPECT_EQ(read_file(dir / "lib.a"), archive_bytes({{"b.o", "B"}, {"c.o", "C"}}));
    EXPECT_TRUE(spool_leftovers(dir / "spool").empty());
    EXPECT_TRUE(spool_leftovers(dir.path()).empty());

    // -l: the spool goes to the working directory and TMPDIR is not read,
    // so even a TMPDIR that is no directory does no harm.
    opt.env = {"TMPDIR=" + (dir / "missing")};
    Ran l = ar(dir, {"-dlS", "lib.a", "b.o"}, opt);
    ASSERT_EQ(l.r.status, 0) << l.text();
    EXPECT_EQ(read_file(dir / "lib.a"), archive_bytes({{"c.o", "C"}}));
    EXPECT_TRUE(spool_leftovers(dir.path()).empty());
}

// Where the file system makes no unnamed files (the O_TMPFILE open of the
// spool directory refused), the spool is made from the template and
// unlinked at once: the rewrite goes through and leaves nothing.
TEST(SpoolFiles, WithoutUnnamedFilesTheTemplateIsUsed)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    make_dirs(dir / "spool");
    write_file(dir / "lib.a", archive_bytes({{"a.o", "A"}, {"b.o", "B"}, {"c.o", "C"}}));
    RunOptions opt;
    opt.env = {"TMPDIR=" + (dir / "spool")};
    Ran r = traced_ar(Strace()
                          .log(dir / "strace.log")
                          .path(dir / "spool")
                          .trace("openat")
                          .inject("openat:error=EOPNOTSUPP:when=1"),
                      dir, {"-dS", "lib.a", "a.o"}, opt);
    ASSERT_EQ(r.r.status, 0) << r.text();
    EXPECT_EQ(r.r.err, "");
    EXPECT_EQ(read_file(dir / "lib.a"), archive_bytes({{"b.o", "B"}, {"c.o", "C"}}));
    std::string log = read_file(dir / "strace.log");
    EXPECT_NE(log.find("O_TMPFILE"), std::string::npos) << log;
    EXPECT_NE(log.find("(INJECTED)"), std::string::npos) << log;
    EXPECT_EQ(list_dir(dir / "spool"), std::vector<std::string>{});
}
