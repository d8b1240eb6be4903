// Runs stopped at every call that changes a file: SIGKILL (the next runs
// find the old archive or the new one, and nothing beside it) and SIGINT
// (held back until the archive is whole, with no journal and no mark
// left).
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ar/base/fileio.h"
#include "ar/safety/journal.h"
#include "tests/fixture.h"
#include "tests/harness.h"
#include "tests/journal_fixture.h"

// SIGKILL at every call of a writing run that changes a file; then a listing
// and a quick append. The listing shows the old archive or the new one; the
// append succeeds onto it; every member is whole; nothing is left beside the
// archive or among the spool files.
TEST(KillSweep, NextRunFindsTheOldArchiveOrTheNew)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool exists;
    };
    const std::vector<Case> cases = {
        {"replace the middle member by a larger one", {"-rS", "lib.a", "b.o"}, true},
        {"replace the first member by a smaller one", {"-rS", "lib.a", "a.o"}, true},
        {"replace at a position", {"-rbS", "a.o", "lib.a", "d.o"}, true},
        {"delete the first member", {"-dS", "lib.a", "a.o"}, true},
        {"move the first member to the end", {"-mS", "lib.a", "a.o"}, true},
        {"move with a position", {"-maS", "c.o", "lib.a", "a.o"}, true},
        {"quick append", {"-qS", "lib.a", "d.o", "b.o"}, true},
        {"add a member at the end", {"-rS", "lib.a", "d.o"}, true},
        {"create with quick append", {"-qcS", "lib.a", "d.o", "b.o"}, false},
        {"create with replace", {"-rcS", "lib.a", "d.o", "b.o"}, false},
    };
    const std::vector<std::string> calls = {"pwrite64", "write", "copy_file_range", TRUNCATE_CALL,
                                            "fallocate", "fdatasync", "fsync", "unlink",
                                            "linkat"};
    const std::string old_archive = archive_bytes({A, B, C});
    int killed_runs = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The new archive: the same run, not stopped, and how often it
        // makes each call.
        std::string new_archive;
        std::map<std::string, long> made;
        {
            TempDir dir;
            make_dirs(dir / "spool");
            if (c.exists)
                write_file(dir / "lib.a", old_archive);
            put_writer_files(dir.path());
            RunOptions o;
            o.env = {"TMPDIR=" + (dir / "spool")};
            RunResult r =
                traced_ar(Strace().follow().summary().log(dir / "summary"), dir, c.args, o).r;
            ASSERT_EQ(r.status, 0) << r.err;
            new_archive = read_file(dir / "lib.a");
            made = call_counts(read_file(dir / "summary"));
            ASSERT_FALSE(made.empty()) << "no summary of calls";
        }
        for (const std::string &call : calls) {
            int n = 1;
            for (;; ++n) {
                SCOPED_TRACE(call + " #" + std::to_string(n));
                TempDir dir;
                make_dirs(dir / "spool");
                if (c.exists)
                    write_file(dir / "lib.a", old_archive);
                put_writer_files(dir.path());
                write_file(dir / "probe.o", "probe\n");
                set_mtime(dir / "probe.o", 1700000600);
                RunOptions o;
                o.env = {"TMPDIR=" + (dir / "spool")};
                Ran k = traced_ar(Strace().follow().log(dir / "log").signal_at(call, "SIGKILL", n),
                                  dir, c.args, o);
                const RunResult &r = k.r;
                bool was_killed = r.signal == SIGKILL || r.status == 128 + SIGKILL;
                if (!was_killed) {
                    EXPECT_EQ(r.status, 0) << k.text();
                    break;
                }
                ++killed_runs;
                RunResult t = ar_at(dir.path(), {"-t", "lib.a"}).r;
                std::string now = file_exists(dir / "lib.a") ? read_file(dir / "lib.a") : "";
                bool old_state = c.exists ? now == old_archive : !file_exists(dir / "lib.a");
                bool new_state = now == new_archive;
                EXPECT_TRUE(old_state || new_state)
                    << "after the kill and a listing the archive is " << now.size()
                    << " bytes:\n" << t.err;
                if (c.exists || new_state) {
                    EXPECT_EQ(t.status, 0) << t.err;
                }
                RunResult q = ar_at(dir.path(), {"-qS", "lib.a", "probe.o"}).r;
                EXPECT_EQ(q.status, 0) << q.err;
                std::string after = read_file(dir / "lib.a");
                std::string base = old_state ? (c.exists ? old_archive : std::string(MAGIC))
                                             : new_archive;
                EXPECT_EQ(after.substr(0, base.size()), base);
                RunResult t2 = ar_at(dir.path(), {"-t", "lib.a"}).r;
                EXPECT_EQ(t2.status, 0);
                EXPECT_EQ(t2.out.substr(t2.out.size() >= 8 ? t2.out.size() - 8 : 0), "probe.o\n");
                std::vector<std::string> files = list_dir(dir.path());
                EXPECT_EQ(files, (std::vector<std::string>{"a.o", "b.o", "d.o", "lib.a", "log",
                                                           "probe.o", "spool"}));
                // Spool files never have a name: a kill anywhere leaves none.
                EXPECT_EQ(list_dir(dir / "spool"), std::vector<std::string>{});
                ASSERT_LT(n, 200) << "the sweep does not end";
                if (::testing::Test::HasFailure())
                    return;
            }
            // A kill at each time the run makes the call, and none missed.
            EXPECT_EQ(n - 1, call_count(made, call)) << call;
        }
    }
    EXPECT_GT(killed_runs, 50) << "the sweep killed too few runs";
}

// SIGINT at every call of the writing runs that changes a file, the
// commit's syncs and removals among them: the signal takes effect only once
// the archive is whole, the old or the new, and no journal and no mark is
// left behind, so no later run undoes what the interrupted one finished.
TEST(InterruptSweep, ACaughtSignalLeavesNoJournalAndNoMark)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool exists;
        bool quick;  // whole new members may remain
    };
    const std::vector<Case> cases = {
        {"replace the middle member by a larger one", {"-rS", "lib.a", "b.o"}, true, false},
        {"delete the first member", {"-dS", "lib.a", "a.o"}, true, false},
        {"quick append", {"-qS", "lib.a", "d.o", "b.o"}, true, true},
        {"create with replace", {"-rcS", "lib.a", "d.o", "b.o"}, false, true},
    };
    const std::vector<std::string> calls = {"pwrite64", TRUNCATE_CALL, "fdatasync", "fsync",
                                            "unlink",   "linkat",      "fallocate"};
    const std::string old_archive = archive_bytes({A, B, C});
    int interrupted = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto prepare = [&](const TempDir &dir) {
            make_dirs(dir / "spool");
            if (c.exists)
                write_file(dir / "lib.a", old_archive);
            write_file(dir / "b.o", std::string(9001, 'B'));
            write_file(dir / "d.o", D.data);
            for (const char *f : {"b.o", "d.o"})
                set_mtime(dir / f, 1700000500);
        };
        std::string new_archive;
        {
            TempDir dir;
            prepare(dir);
            RunResult r = ar_at(dir.path(), c.args).r;
            ASSERT_EQ(r.status, 0) << r.err;
            new_archive = read_file(dir / "lib.a");
        }
        const std::string base = c.exists ? old_archive : std::string(MAGIC);
        for (const std::string &call : calls) {
            for (int n = 1;; ++n) {
                SCOPED_TRACE(call + " #" + std::to_string(n));
                TempDir dir;
                prepare(dir);
                RunOptions o;
                o.env = {"TMPDIR=" + (dir / "spool")};
                Ran k = traced_ar(Strace().follow().signal_at(call, "SIGINT", n), dir, c.args, o);
                const RunResult &r = k.r;
                bool by_signal = r.signal == SIGINT || r.status == 128 + SIGINT;
                if (!by_signal) {
                    // No such call left to interrupt.
                    EXPECT_EQ(r.status, 0) << k.text();
                    break;
                }
                ++interrupted;
                std::vector<std::string> files = list_dir(dir.path());
                bool exists = file_exists(dir / "lib.a");
                std::string now = exists ? read_file(dir / "lib.a") : "";
                EXPECT_EQ(std::count(files.begin(), files.end(), "lib.a-journal"), 0)
                    << "a journal was left";
                EXPECT_TRUE(!exists || now.compare(0, 8, MAGIC) == 0) << "a mark was left";
                bool fine = (exists ? now == base : !c.exists) || now == new_archive ||
                            (c.quick && now.size() > base.size() &&
                             new_archive.compare(0, now.size(), now) == 0);
                EXPECT_TRUE(fine) << "neither old nor new (" << now.size() << " bytes)";
                EXPECT_EQ(list_dir(dir / "spool"), std::vector<std::string>{});
                ASSERT_LT(n, 100) << "the sweep does not end";
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }
    EXPECT_GT(interrupted, 30) << "the sweep interrupted too few runs";
}
