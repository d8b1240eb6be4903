// The write lock: how long a writer waits for it (one bound from its first
// request, whatever the holder or the other waiters do), that a stopped
// waiter holds no one back, an interrupt and a timer that cannot be set
// during the wait, which failed lock requests end the run, and readers,
// which take no lock. Processes that run at once are held at a named system
// call with strace; a fixed time passes only where it is what is tested.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A run of the test build's ar under strace, stopped (SIGSTOP) at a named
// system call; killed with its strace when the test ends first.
struct Held {
    pid_t strace = -1;  // the strace run, whose status is the ar's; -1 once waited for
    pid_t ar = -1;      // the ar, stopped; SIGCONT lets it go on
    std::string err;    // where its standard error goes
    Held() = default;
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held()
    {
        if (strace <= 0)
            return;
        if (ar > 0)
            kill(ar, SIGKILL);
        kill(strace, SIGKILL);
        waitpid(strace, nullptr, 0);
    }
};

// ar's system calls up to its wait in the queue of writers: three fcntl
// looks at the standard descriptors, its ticket, its look at the queue,
// then the wait for those before it.
const std::string QUEUE_WAIT = "fcntl,fcntl64:signal=SIGSTOP:when=6";

// Whether the run that logged into dir/NAME.log stopped in its wait in the
// queue of writers: its last call before the stop is that wait. (QUEUE_WAIT
// counts the calls before it.)
bool stopped_in_queue(const TempDir &dir, const std::string &name)
{
    std::string last;
    for (const std::string &line : split_lines(read_file(dir / (name + ".log")))) {
        if (line == "--- stopped by SIGSTOP ---")
            return last.find("F_OFD_SETLKW, {l_type=F_WRLCK") != std::string::npos;
        if (line.compare(0, 5, "fcntl") == 0)
            last = line;
    }
    return false;
}

// Starts ar args in dir under strace with the injections given (the first
// one stops it, "CALL:signal=SIGSTOP:when=N") and waits until it stopped;
// h->ar is -1 when it ended first.
void start_held(Held *h, const TempDir &dir, const std::string &name,
                const std::vector<std::string> &injections, const std::vector<std::string> &args)
{
    h->err = dir / (name + ".err");
    std::string log = dir / (name + ".log");
    Strace s;
    s.log(log);
    for (const std::string &i : injections)
        s.inject(i);
    int err_fd = open(h->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    HeldRun run = ::start_held(s.command(ar_command(args)), dir.path(), log, -1, err_fd);
    close(err_fd);
    h->strace = run.strace;
    h->ar = run.stopped;
    if (h->ar < 0)
        h->strace = -1;
}

// Lets a held run go on: its exit status, once it ended.
int finish(Held *h)
{
    kill(h->ar, SIGCONT);
    int status = exit_status(h->strace);
    h->strace = -1;
    return status;
}

// Whether the process is stopped (its state in /proc/PID/stat).
bool is_stopped(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() &&
           (stat[end + 2] == 'T' || stat[end + 2] == 't');
}

// Takes the archive's lock in this process: the descriptor that holds it
// (closing it lets go), or -1.
int lock_here(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What ar -t and ar -p say of the archive in dir, in one text.
std::string listing(const TempDir &dir)
{
    Ran t = ar(dir, {"-t", "lib.a"});
    Ran p = ar(dir, {"-p", "lib.a"});
    return t.r.out + "--\n" + p.r.out;
}

}  // namespace

// A holder that keeps the lock for the whole time, and keeps working on the
// archive (every half second it moves its change time and its length and
// puts them back): the writer waits one minute from its first request, no
// more for the holder's work, then fails and leaves the archive as it was.
TEST(ArchiveLock, SlowHolderForTheWholeTimeFailsTheWriterAtTheBound)
{
    TempDir dir;
    const std::string lib = archive_bytes({{"a.o", "A"}, {"b.o", "B"}});
    write_file(dir / "lib.a", lib);
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t holder = hold_lock(dir / "lib.a", [&](int fd) {
        close(done[1]);
        struct pollfd end = {done[0], POLLIN, 0};
        const off_t size = static_cast<off_t>(lib.size());
        while (poll(&end, 1, 500) == 0) {
            if (pwrite(fd, lib.data(), 8, 0) != 8 || ftruncate(fd, size + 2) != 0 ||
                ftruncate(fd, size) != 0)
                return false;
        }
        return true;
    });
    close(done[0]);
    ASSERT_GT(holder, 0) << "the lock holder did not start";
    double start = now_seconds();
    Ran d = ar(dir, {"-dS", "lib.a", "a.o"});
    double waited = now_seconds() - start;
    close(done[1]);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder failed";
    EXPECT_EQ(d.r.status, 1) << d.text();
    EXPECT_EQ(d.r.err, "ar: lib.a: Resource temporarily unavailable\n") << d.text();
    EXPECT_EQ(hex(read_file(dir / "lib.a")), hex(lib));
    EXPECT_GE(waited, 59.0);
    EXPECT_LT(waited, 75.0) << "the wait is not bounded";
}

// A holder whose change takes longer than ten seconds (its first sync
// takes twelve, as on a slow disk) is waited for: the writer behind it goes
// on once it is done, and no member is lost. The holder is held with the
// lock before the writer starts, the writer until it waits in the queue.
TEST(ArchiveLock, SlowHolderSlowerThanTenSecondsIsWaitedFor)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    write_file(dir / "h.o", "held\n");
    write_file(dir / "w.o", "waiter\n");
    write_file(dir / "lib.a", archive_bytes({{"a.o", "A\n"}}));
    Held holder, waiter;
    start_held(&holder, dir, "holder",
               {"pwrite64:signal=SIGSTOP:when=1", "fdatasync:delay_enter=12000000:when=1"},
               {"-qS", "lib.a", "h.o"});
    ASSERT_GT(holder.ar, 0) << "the holder never reached its first write";
    start_held(&waiter, dir, "waiter", {QUEUE_WAIT}, {"-qS", "lib.a", "w.o"});
    ASSERT_GT(waiter.ar, 0) << "the waiter never reached its wait";
    ASSERT_TRUE(stopped_in_queue(dir, "waiter")) << read_file(dir / "waiter.log");
    kill(waiter.ar, SIGCONT);
    EXPECT_EQ(finish(&holder), 0) << read_file(holder.err);
    EXPECT_EQ(finish(&waiter), 0) << read_file(waiter.err);
    EXPECT_EQ(read_file(holder.err), "");
    EXPECT_EQ(read_file(waiter.err), "");
    // The waiter's member behind the holder's: it waited out the slow sync.
    EXPECT_EQ(listing(dir), "a.o\nh.o\nw.o\n--\nA\nheld\nwaiter\n");
}

// A stopped waiter holds no one back: writer B waits behind a holder and is
// stopped (as by a debugger); writer C comes and waits behind both; once
// the holder is done, C takes the free lock well within the bound and
// succeeds while B stays stopped. Let go, B succeeds too, behind C.
TEST(ArchiveLock, SlowStoppedWaiterHoldsNoOneBack)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    for (const char *name : {"h.o", "b.o", "c.o"})
        write_file(dir / name, std::string(name, 1) + "\n");
    write_file(dir / "lib.a", archive_bytes({{"a.o", "a\n"}}));
    Held holder, b, c;
    start_held(&holder, dir, "holder", {"pwrite64:signal=SIGSTOP:when=1"}, {"-qS", "lib.a", "h.o"});
    ASSERT_GT(holder.ar, 0) << "the holder never reached its first write";
    start_held(&b, dir, "b", {QUEUE_WAIT}, {"-qS", "lib.a", "b.o"});
    ASSERT_GT(b.ar, 0) << "B never reached its wait";
    ASSERT_TRUE(stopped_in_queue(dir, "b")) << read_file(dir / "b.log");
    start_held(&c, dir, "c", {QUEUE_WAIT}, {"-qS", "lib.a", "c.o"});
    ASSERT_GT(c.ar, 0) << "C never reached its wait";
    ASSERT_TRUE(stopped_in_queue(dir, "c")) << read_file(dir / "c.log");
    EXPECT_EQ(finish(&holder), 0) << read_file(holder.err);
    double start = now_seconds();
    EXPECT_EQ(finish(&c), 0) << read_file(c.err);
    double waited = now_seconds() - start;
    EXPECT_EQ(read_file(c.err), "");
    EXPECT_LT(waited, 10.0) << "C waited for the stopped B";
    EXPECT_TRUE(is_stopped(b.ar)) << "B did not stay stopped";
    EXPECT_EQ(listing(dir), "a.o\nh.o\nc.o\n--\na\nh\nc\n");
    EXPECT_EQ(finish(&b), 0) << read_file(b.err);
    EXPECT_EQ(read_file(b.err), "");
    EXPECT_EQ(listing(dir), "a.o\nh.o\nc.o\nb.o\n--\na\nh\nc\nb\n");
}

// A lock given up by its holder once the writer waits for it: the writer
// goes on and makes its change.
TEST(ArchiveLock, ALockGivenUpWhileTheWriterWaitsLetsItGoOn)
{
    TempDir dir;
    const std::string lib = dir / "lib.a";
    write_file(lib, archive_bytes({{"a.o", "A"}, {"b.o", "B"}}));
    pid_t holder = hold_lock(lib, [&](int) { return wait_until([&] { return flock_waited_for(lib); }); });
    ASSERT_GT(holder, 0) << "the lock holder did not start";
    Ran d = ar(dir, {"-dS", "lib.a", "a.o"});
    EXPECT_EQ(exit_status(holder), 0) << "the writer never waited for the lock";
    EXPECT_EQ(d.r.status, 0) << d.text();
    EXPECT_EQ(d.r.err, "") << d.text();
    EXPECT_EQ(read_file(lib), archive_bytes({{"b.o", "B"}}));
}

// Without its timer the wait could never end: where setitimer fails, the
// writer asks once more without waiting and gives up at once.
TEST(ArchiveLock, AFailedTimerStillEndsTheWait)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    const std::string lib = archive_bytes({{"a.o", "A"}, {"b.o", "B"}});
    write_file(dir / "lib.a", lib);
    int fd = lock_here(dir / "lib.a");
    ASSERT_GE(fd, 0);
    std::vector<std::string> argv = Strace()
                                        .trace("setitimer")
                                        .inject("setitimer:error=EINVAL")
                                        .command(ar_command({"-dS", "lib.a", "a.o"}));
    argv.insert(argv.begin(), {"/usr/bin/timeout", "20"});
    RunOptions o;
    o.cwd = dir.path();
    RunResult r = run(argv, o);
    close(fd);
    EXPECT_EQ(r.status, 1) << describe(argv, r);
    EXPECT_EQ(r.err, "ar: lib.a: Resource temporarily unavailable\n") << describe(argv, r);
    EXPECT_EQ(read_file(dir / "lib.a"), lib);
}

// A lock request that fails for a reason of the fatal list ends the run;
// any other reason (a file system without locks, among others) lets the
// writer go on without the lock. Faults injected with strace. A row is
// named by the error the request fails with.
namespace {

struct LockFailureCase : Labelled {
    const char *text;  // null: ignored
};

class LockFailure : public ::testing::TestWithParam<LockFailureCase> {};

TEST_P(LockFailure, LockFailuresFatalOrIgnored)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const LockFailureCase &c = GetParam();
    const std::string before = archive_bytes({{"a.o", "A"}, {"b.o", "B"}});
    TempDir dir;
    write_file(dir / "lib.a", before);
    Ran ran = traced_ar(Strace().log(dir / "strace.log").trace("flock").inject(
                            "flock:error=" + c.label),
                        dir, {"-dS", "lib.a", "a.o"});
    const RunResult &r = ran.r;
    ASSERT_NE(read_file(dir / "strace.log").find("(INJECTED)"), std::string::npos) << ran.text();
    if (c.text == nullptr) {
        EXPECT_EQ(r.status, 0) << ran.text();
        EXPECT_EQ(r.err, "") << ran.text();
        EXPECT_EQ(read_file(dir / "lib.a"), archive_bytes({{"b.o", "B"}}));
    } else {
        EXPECT_EQ(r.status, 1) << ran.text();
        EXPECT_EQ(r.err, std::string("ar: lib.a: ") + c.text + "\n") << ran.text();
        EXPECT_EQ(read_file(dir / "lib.a"), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ArchiveLock, LockFailure,
    ::testing::Values(LockFailureCase{"ENOLCK", nullptr}, LockFailureCase{"EOPNOTSUPP", nullptr},
                      LockFailureCase{"EPERM", nullptr}, LockFailureCase{"ENOENT", nullptr},
                      LockFailureCase{"EIO", nullptr},
                      LockFailureCase{"EACCES", "Permission denied"},
                      LockFailureCase{"EBADF", "Bad file descriptor"},
                      LockFailureCase{"EINTR", "Interrupted system call"},
                      LockFailureCase{"EINVAL", "Invalid argument"},
                      LockFailureCase{"EROFS", "Read-only file system"},
                      LockFailureCase{"EDEADLK", "Resource deadlock avoided"},
                      LockFailureCase{"ESTALE", "Stale file handle"},
                      LockFailureCase{"EMFILE", "Too many open files"}),
    ByLabel());

}  // namespace

// Readers take no lock, so a held lock does not stop them.
TEST(ArchiveLock, ReadersIgnoreAHeldLock)
{
    TempDir dir;
    write_file(dir / "lib.a", archive_bytes({{"a.o", "A"}}));
    int fd = lock_here(dir / "lib.a");
    ASSERT_GE(fd, 0);
    Ran t = ar(dir, {"-t", "lib.a"});
    Ran p = ar(dir, {"-p", "lib.a"});
    Ran x = ar(dir, {"-x", "lib.a"});
    close(fd);
    EXPECT_EQ(t.r.status, 0) << t.text();
    EXPECT_EQ(t.r.out, "a.o\n");
    EXPECT_EQ(p.r.out, "A") << p.text();
    EXPECT_EQ(x.r.status, 0) << x.text();
    EXPECT_EQ(read_file(dir / "a.o"), "A");
}

// A writer waits for a busy lock in the kernel; an interrupt then ends the
// run at once, and the archive is as it was.
TEST(LockWait, InterruptEndsTheWait)
{
    TempDir dir;
    const std::string lib = archive_bytes({{"a.o", "A\n"}, {"b.o", "B\n"}});
    write_file(dir / "lib.a", lib);
    int held = lock_here(dir / "lib.a");
    ASSERT_GE(held, 0);
    int null_fd = open("/dev/null", O_WRONLY);
    pid_t pid = start_program({TEST_AR, "-dS", "lib.a", "a.o"}, dir.path(), null_fd, null_fd);
    close(null_fd);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until([&] { return waiting_in(pid, SYS_flock); }))
        << "ar never waited for the lock";
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_TRUE(ended_within(pid, 5, &status)) << "an interrupt did not end the wait";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    close(held);
    EXPECT_EQ(read_file(dir / "lib.a"), lib);
}
