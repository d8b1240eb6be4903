// Interrupts. A rebuild of a large archive (-r of a member that grows, -d of
// the first member, -m) is sent SIGINT (and, in turn, SIGTERM, SIGHUP and
// SIGQUIT) at many moments, from the first millisecond to after its end;
// afterwards the archive is exactly the old one or exactly the new one. A
// quick append (-q) interrupted leaves the old archive followed by whole new
// members only. No run leaves a spool file.
//
// The moments are fixed steps (1, 2, 5, 10, 20, 50 ms, ...) plus even
// fractions and multiples (up to three times) of how long the same command
// takes without interruption; timing only picks the moments, nothing about
// it is asserted. Some run must have been ended by its signal before its
// change was complete, and some run must have left the old archive: signals
// that all came after the runs had ended would test nothing. Each case's
// moments are shared out over three shards, separate tests that run side by
// side.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

constexpr size_t MIB = 1024 * 1024;
constexpr long FILE_DATE = 1700000300;

bool spool_empty(const std::string &dir)
{
    bool empty = true;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                empty = false;
        closedir(d);
    }
    return empty;
}

struct Outcome {
    int status = -1;  // exit code, -1 when ended by a signal
    int signal = 0;
    std::string err;
    bool began = false;  // the signal was sent to the program itself, not to
                         // the child before it became the program
};

// Whether the process pid runs the test build's ar (its exec is done).
bool runs_test_ar(pid_t pid)
{
    char exe[4096], want[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0 || realpath(TEST_AR, want) == nullptr)
        return false;
    exe[n] = '\0';
    return strcmp(exe, want) == 0;
}

// A descriptor that becomes readable when the child pid ends, or -1.
int process_descriptor(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Waits until delay has passed since now or the child pid has ended,
// whichever comes first: true when the moment came with the child still
// running. A run that ends before its moment is not waited for any longer,
// since a signal then would find nothing to interrupt; without a process
// descriptor the whole delay is slept.
bool running_after(pid_t pid, std::chrono::microseconds delay)
{
    const auto deadline = std::chrono::steady_clock::now() + delay;
    int fd = delay.count() > 0 ? process_descriptor(pid) : -1;
    bool running = true;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        struct timespec ts = {static_cast<time_t>(left.count() / 1000000000),
                              static_cast<long>(left.count() % 1000000000)};
        if (fd < 0) {
            nanosleep(&ts, nullptr);  // interrupted: the loop sleeps what is left
            continue;
        }
        struct pollfd ended = {fd, POLLIN, 0};
        int n = ppoll(&ended, 1, &ts, nullptr);
        if (n > 0) {
            running = false;
            break;
        }
        if (n < 0 && errno != EINTR) {
            close(fd);
            fd = -1;
        }
    }
    if (fd >= 0)
        close(fd);
    return running;
}

// Starts ar in dir, sends sig after delay (none when negative) unless the
// run has ended by then, waits.
Outcome run_interrupted(const std::vector<std::string> &args, const std::string &dir,
                        const std::string &spool, std::chrono::microseconds delay,
                        int sig = SIGINT)
{
    std::vector<std::string> argv = {TEST_AR};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (std::string &a : argv)
        cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    std::string tmpdir = "TMPDIR=" + spool;
    char path_env[] = "PATH=/usr/bin:/bin";
    char lc_env[] = "LC_ALL=C";
    char *envp[] = {path_env, lc_env, &tmpdir[0], nullptr};
    std::string err_path = dir + "/../stderr.txt";

    pid_t pid = fork();
    if (pid < 0)
        return {};
    if (pid == 0) {
        // The signals must act as they do for a user at a terminal.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // SIGQUIT would dump core; no core file is wanted.
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        int in = open("/dev/null", O_RDONLY);
        int out = open("/dev/null", O_WRONLY);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(cargv[0], cargv.data(), envp);
        _exit(127);
    }
    // The child is reaped only below, so its pid stays its own until then.
    Outcome o;
    if (delay.count() >= 0 && running_after(pid, delay)) {
        o.began = runs_test_ar(pid);
        kill(pid, sig);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        o.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        o.signal = WTERMSIG(status);
    o.err = file_exists(err_path) ? read_file(err_path) : "";
    return o;
}

struct InterruptCase : Labelled {
    std::vector<std::string> args;
    bool archive_exists;
    bool quick;  // whole appended members may remain
    std::vector<std::pair<std::string, size_t>> files;  // file operands: name and size
};

// 64 MiB: eight members of 8 MiB, the sixth a small one that -r replaces by
// a large file.
std::vector<Member> large_members()
{
    std::vector<Member> m;
    for (int i = 0; i < 8; ++i) {
        std::string name = "m" + std::to_string(i) + ".o";
        m.push_back({name, filler(i == 5 ? 4096 : 8 * MIB + static_cast<size_t>(i), 100 + i)});
    }
    m[5].name = "grow.o";
    return m;
}

std::vector<InterruptCase> interrupt_cases()
{
    return {
        {"ReplaceByLargerMember", {"-rS", "lib.a", "grow.o"}, true, false, {{"grow.o", 9 * MIB + 1}}},
        {"DeleteFirstMember", {"-dS", "lib.a", "m0.o"}, true, false, {}},
        {"MoveFirstMemberToEnd", {"-mS", "lib.a", "m0.o"}, true, false, {}},
        {"QuickAppend", {"-qS", "lib.a", "q0.o", "q1.o", "q2.o", "q3.o"}, true, true,
         {{"q0.o", 4 * MIB + 1}, {"q1.o", 4 * MIB}, {"q2.o", 4 * MIB + 3}, {"q3.o", 4 * MIB}}},
        {"QuickAppendCreates", {"-qcS", "lib.a", "q0.o", "q1.o", "q2.o", "q3.o"}, false, true,
         {{"q0.o", 4 * MIB + 1}, {"q1.o", 4 * MIB}, {"q2.o", 4 * MIB + 3}, {"q3.o", 4 * MIB}}},
    };
}

// Every case's moments are dealt out over SHARDS rows of their own, which
// ctest runs side by side: the moments of one case, sorted, go round in
// turn, so shard s takes the moments whose place in the sorted list is s
// modulo SHARDS, and the case's shards together try every moment that the
// case has. Each shard makes its own uninterrupted run, for its new archive
// and its moments.
constexpr int SHARDS = 3;

struct InterruptShard : Labelled {
    InterruptCase c;
    int shard;  // 0 .. SHARDS - 1
};

std::vector<InterruptShard> interrupt_shards()
{
    std::vector<InterruptShard> rows;
    for (const InterruptCase &c : interrupt_cases())
        for (int s = 0; s < SHARDS; ++s)
            rows.push_back({c.label + "_Shard" + std::to_string(s + 1) + "of" +
                                std::to_string(SHARDS),
                            c, s});
    return rows;
}

class Interrupt : public ::testing::TestWithParam<InterruptShard> {
protected:
    TempDir tmp;
    std::string work = tmp / "work";
    std::string spool = tmp / "spool";
    std::string old_bytes;

    void SetUp() override
    {
        make_dirs(work);
        make_dirs(spool);
    }

    void reset(const InterruptCase &c)
    {
        // The archive is made anew; a journal that a killed run left belongs
        // to the one that goes.
        unlink((work + "/lib.a").c_str());
        unlink((work + "/lib.a-journal").c_str());
        if (c.archive_exists)
            write_file(work + "/lib.a", old_bytes);
    }
};

TEST_P(Interrupt, ArchiveIsOldOrNewAtEveryMoment)
{
    const InterruptShard &row = GetParam();
    const InterruptCase &c = row.c;
    if (c.archive_exists)
        old_bytes = archive_bytes(large_members());
    unsigned seed = 7;
    std::vector<size_t> member_lengths;
    for (const auto &f : c.files) {
        std::string data = filler(f.second, seed++);
        write_file(work + "/" + f.first, data);
        set_mtime(work + "/" + f.first, FILE_DATE);
        member_lengths.push_back(60 + data.size() + data.size() % 2);
    }

    // Uninterrupted: the new archive and how long the command takes.
    reset(c);
    auto start = std::chrono::steady_clock::now();
    Outcome whole = run_interrupted(c.args, work, spool, std::chrono::microseconds(-1));
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string new_bytes = read_file(work + "/lib.a");
    ASSERT_NE(new_bytes, old_bytes);

    std::vector<std::string> allowed;
    if (c.quick) {
        size_t at = c.archive_exists ? old_bytes.size() : 8;
        allowed.push_back(new_bytes.substr(0, at));
        for (size_t len : member_lengths) {
            at += len;
            allowed.push_back(new_bytes.substr(0, at));
        }
        ASSERT_EQ(at, new_bytes.size());
    } else {
        allowed = {old_bytes, new_bytes};
    }

    std::vector<long> moments_us;
    for (long ms : {0L, 1L, 2L, 5L, 10L, 20L, 50L, 100L, 200L, 500L, 1000L})
        if (ms * 1000 < took.count() * 2)
            moments_us.push_back(ms * 1000);
    // Fine steps over the uninterrupted run's length, coarser ones up to
    // three times as long: a run may well be slower than the measured one.
    for (int k = 1; k <= 16; ++k)
        moments_us.push_back(took.count() * k / 16);
    for (int k = 9; k <= 24; ++k)
        moments_us.push_back(took.count() * k / 8);
    std::sort(moments_us.begin(), moments_us.end());

    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    int tried = 0, ended_by_signal = 0, left_old = 0, left_new = 0, left_partial = 0, bad = 0;
    // Runs that the signal ended before their change was complete: ended by
    // it with the archive not (yet) the new one, at a moment after the start.
    int cut_short = 0;
    for (size_t i = static_cast<size_t>(row.shard); i < moments_us.size(); i += SHARDS) {
        const long us = moments_us[i];
        reset(c);
        // Mostly SIGINT; every fourth moment of the case one of the others in
        // turn, chosen by the moment's place in the case's list, so that the
        // shards together send what one run over all the moments would.
        int sig = i % 4 == 3 ? signals[1 + (i / 4) % 3] : SIGINT;
        Outcome o = run_interrupted(c.args, work, spool, std::chrono::microseconds(us), sig);
        ++tried;
        std::string what = std::string(row.label) + ", " + strsignal(sig) + " after " +
                           std::to_string(us) + " us";
        if (o.signal != 0) {
            ++ended_by_signal;
            EXPECT_EQ(o.signal, sig) << what;
        } else {
            EXPECT_EQ(o.status, 0) << what << ": " << o.err;
        }
        if (o.signal == sig || o.status == 0) {
            EXPECT_EQ(o.err, "") << what;
        }
        bool exists = file_exists(work + "/lib.a");
        std::string now = exists ? read_file(work + "/lib.a") : "";
        auto hit = std::find(allowed.begin(), allowed.end(), now);
        bool fine = exists ? hit != allowed.end() : !c.archive_exists;
        if (fine && o.status == 0)
            fine = now == new_bytes;
        if (!fine) {
            ++bad;
            ADD_FAILURE() << what << ": the archive is neither old nor new (" << now.size()
                          << " bytes; old " << old_bytes.size() << ", new " << new_bytes.size()
                          << "), status " << o.status << " signal " << o.signal;
        } else if (!exists || now == old_bytes || (c.quick && hit == allowed.begin())) {
            ++left_old;
        } else if (now == new_bytes) {
            ++left_new;
        } else {
            ++left_partial;
        }
        // Only a signal that found the program itself running cut it short.
        if (fine && now != new_bytes && o.signal == sig && o.began)
            ++cut_short;
        EXPECT_TRUE(spool_empty(spool)) << what << ": a spool file was left";
    }
    printf("[interrupt] %s: %d moments tried over %ld us (uninterrupted run %ld us); "
           "%d ended by the signal, %d before the change was complete; archive old %d, "
           "new %d, old plus whole members %d, wrong %d\n",
           row.label.c_str(), tried, moments_us.back(), static_cast<long>(took.count()),
           ended_by_signal, cut_short, left_old, left_new, left_partial, bad);

    // The moments must have reached into the changes, not only past their
    // end: a test whose signals all came after the run had ended would see
    // nothing but finished runs and new archives, and pass whatever a
    // signal does to a change. So in every shard some run must have been
    // ended by its signal before its change was complete, and some run must
    // have left the old archive (for a quick append: the old archive, or the
    // old one followed by whole new members).
    //
    // Each shard asserts this for itself, since ctest runs the shards as
    // separate processes. It holds in every shard, not by luck, because the
    // moments are dealt out over the sorted list: of the three earliest
    // moments after 0 (the fixed 1, 2 and 5 ms, or sixteenths of a run
    // shorter than 80 ms) each shard gets one, and one in three of the
    // moments after them. Every case spends longer than that before its
    // archive changes: on an idle machine some 10 ms for the quick append to
    // an archive of 64 MiB and over 100 ms for the rewrites, longer under
    // load, when the measured run is slower too and its fixed early moments
    // fall earlier in the run. A signal that comes before the program has
    // even begun (the child not yet past its exec, as at moment 0) counts as
    // leaving the old archive, not as a run that the signal cut short.
    EXPECT_GT(cut_short, 0) << row.label
                            << ": no signal ended a run before its change was complete; "
                               "every signal came too late to interrupt anything";
    EXPECT_GT(left_old + left_partial, 0) << row.label << ": no run left the old archive";
}

INSTANTIATE_TEST_SUITE_P(LargeArchive, Interrupt, ::testing::ValuesIn(interrupt_shards()),
                         ByLabel());

}  // namespace
