// Readers and writers at once. A reader takes no lock and never waits for a
// writer; whatever the writer does meanwhile, every reader run ends with
// status 0 and exactly the output of an archive the writer left (the old
// one, or one of those it made since), or with status 1 and "changed while
// being read". Each writer goes through a fixed list of commands; the
// archives between them are known beforehand, and so is what each reader
// prints for each of them.
//
// The moments: the writer held part-way through its change (strace stops
// it at its sync of the mark, or of the changed body) while the reader
// runs; the reader held part-way (stopped after a read) while the writer
// runs a whole change; and both running free, many times. The outcomes are
// counted and printed.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture.h"
#include "tests/harness.h"
#include "tests/journal_fixture.h"

namespace {

constexpr size_t MIB = 1024 * 1024;

// How many changes the free-running writer makes.
constexpr size_t FREE_STEPS = 30;

// One writer: the archive it starts from, the files its commands use and
// the commands it runs, in a cycle.
struct WriterCase : Labelled {
    std::vector<Member> start;
    std::vector<std::pair<std::string, std::string>> files;  // path, data
    std::vector<std::vector<std::string>> commands;
};

std::vector<Member> library()
{
    return {{"m0.o", filler(300 * 1024, 1)},
            {"m1.o", filler(2000, 2)},
            {"big.o", filler(4 * MIB, 3)},
            {"m3.o", filler(700 * 1024 + 1, 4)},
            {"m4.o", filler(5000, 5)}};
}

std::vector<WriterCase> writer_cases()
{
    std::vector<WriterCase> cases;
    cases.push_back({"ReplaceInPlaceSameSize", library(),
                     {{"v1/big.o", filler(4 * MIB, 11)}, {"v2/big.o", filler(4 * MIB, 12)}},
                     {{"-rS", "lib.a", "v1/big.o"}, {"-rS", "lib.a", "v2/big.o"}}});
    cases.push_back({"GrowTheMiddleMember", library(),
                     {{"large/big.o", filler(5 * MIB + 3, 13)}, {"small/big.o", filler(3 * MIB, 14)}},
                     {{"-rS", "lib.a", "large/big.o"}, {"-rS", "lib.a", "small/big.o"}}});
    cases.push_back({"DeleteTheFirstMember", library(),
                     {{"m0.o", filler(300 * 1024, 1)}},
                     {{"-dS", "lib.a", "m0.o"}, {"-qS", "lib.a", "m0.o"}}});
    std::vector<std::vector<std::string>> moves;
    for (const char *first : {"m0.o", "m1.o", "big.o", "m3.o", "m4.o"})
        moves.push_back({"-mS", "lib.a", first});
    cases.push_back({"MoveTheFirstMemberToTheEnd", library(), {}, moves});
    std::vector<std::pair<std::string, std::string>> appended;
    std::vector<std::vector<std::string>> appends;
    for (int i = 0; i < 12; ++i) {
        std::string name = "q" + std::to_string(i) + ".o";
        appended.push_back({name, filler(600 * 1024 + static_cast<size_t>(i), 20 + i)});
        appends.push_back({"-qS", "lib.a", name});
    }
    cases.push_back({"QuickAppend", library(), appended, appends});
    return cases;
}

struct Reader {
    const char *label;
    std::vector<std::string> args;  // "lib.a" stands for the archive's path
    bool extracts;
};

const std::vector<Reader> READERS = {
    {"-t", {"-t", "lib.a"}, false},
    {"-tv", {"-tv", "lib.a"}, false},
    {"-p", {"-p", "lib.a"}, false},
    {"-x", {"-x", "lib.a"}, true},
};

// What a reader run gave: its output, or for -x the files it made.
std::string outcome_of(const RunResult &r, const std::string &xdir, bool extracts)
{
    return extracts ? files_made(xdir) : r.out;
}


void clear_dir(const std::string &dir)
{
    for (const std::string &n : list_dir(dir))
        unlink((dir + "/" + n).c_str());
}

class ReadersAndWriters : public ::testing::TestWithParam<WriterCase> {
protected:
    TempDir tmp;
    std::string work = tmp / "work";
    std::string xdir = tmp / "x";
    // The archives the writer goes through, and each reader's output of
    // each of them.
    std::vector<std::string> states;
    std::map<std::string, std::set<std::string>> expected;

    void SetUp() override
    {
        const WriterCase &c = GetParam();
        make_dirs(work);
        make_dirs(xdir);
        for (const auto &f : c.files) {
            std::string path = work + "/" + f.first;
            std::string dir = path.substr(0, path.rfind('/'));
            make_dirs(dir);
            write_file(path, f.second);
            set_mtime(path, 1700000400);
        }
        // Every archive the free-running writer makes.
        reset();
        states.push_back(read_file(work + "/lib.a"));
        for (size_t k = 0; k < FREE_STEPS; ++k) {
            RunResult r = write_step(k);
            ASSERT_EQ(r.status, 0) << r.err;
            states.push_back(read_file(work + "/lib.a"));
        }
        TempDir scratch;
        for (const std::string &s : states) {
            write_file(scratch / "lib.a", s);
            for (const Reader &reader : READERS) {
                clear_dir(xdir);
                RunResult r = ar_at(xdir, with_archive(reader.args, scratch / "lib.a")).r;
                ASSERT_EQ(r.status, 0) << r.err;
                expected[reader.label].insert(outcome_of(r, xdir, reader.extracts));
            }
        }
        reset();
    }

    void reset()
    {
        unlink((work + "/lib.a").c_str());
        unlink((work + "/lib.a-journal").c_str());
        write_file(work + "/lib.a", archive_bytes(GetParam().start));
    }

    // The writer's kth command, and its run.
    const std::vector<std::string> &step(size_t k) const
    {
        const WriterCase &c = GetParam();
        return c.commands[k % c.commands.size()];
    }

    RunResult write_step(size_t k) { return ar_at(work, step(k)).r; }

    // Judges one reader run; counts it as old/new/failed.
    void judge(const Reader &reader, const RunResult &r, std::map<std::string, int> &counts,
               const std::string &when)
    {
        std::string got = outcome_of(r, xdir, reader.extracts);
        if (r.status == 0 && r.err.empty() && expected[reader.label].count(got) != 0) {
            ++counts[std::string(reader.label) + " an archive's output"];
            return;
        }
        if (r.status == 1 && r.err == "ar: " + work + "/lib.a: changed while being read\n") {
            ++counts[std::string(reader.label) + " changed while being read"];
            return;
        }
        ++counts["wrong"];
        ADD_FAILURE() << reader.label << " " << when << ": status " << r.status << ", stderr:\n"
                      << r.err << "output of " << got.size() << " bytes that no archive gave";
    }
};

// The writer is stopped in the middle of its change, at the sync of its
// mark or of its changed bytes, until a reader has run; the reader reads
// the old archive, whole, with status 0. (A writer held for a fixed time
// let a reader that the load slowed read the new archive after it.)
TEST_P(ReadersAndWriters, AReaderDuringAHeldChangeReadsTheOldArchive)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    for (int sync = 1; sync <= 2; ++sync) {
        for (const Reader &reader : READERS) {
            SCOPED_TRACE(std::string(reader.label) + ", writer held at its sync " +
                         std::to_string(sync));
            reset();
            const std::string old_archive = read_file(work + "/lib.a");
            // Stopped at that sync until the reader has read.
            std::string log = tmp / "writer.log";
            std::vector<std::string> held = Strace().follow().log(log).path("lib.a")
                                                .signal_at("fdatasync", "SIGSTOP", sync)
                                                .command(ar_command(step(0)));
            auto [writer, stopped] = start_held(held, work, log);
            ASSERT_GT(stopped, 0) << "the writer never reached its sync";
            clear_dir(xdir);
            RunResult r = ar_at(xdir, with_archive(reader.args, work + "/lib.a")).r;
            kill(stopped, SIGCONT);
            EXPECT_EQ(exit_status(writer), 0) << "the writer failed";
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            TempDir scratch;
            write_file(scratch / "lib.a", old_archive);
            std::string xold = tmp / "xold";
            make_dirs(xold);
            clear_dir(xold);
            RunResult want = ar_at(xold, with_archive(reader.args, scratch / "lib.a")).r;
            EXPECT_TRUE(outcome_of(r, xdir, reader.extracts) == outcome_of(want, xold, reader.extracts))
                << "not what the old archive gives";
        }
    }
}

// The reader is held part-way (stopped after its third read) while the
// writer runs a whole change; and then both run free, the writer through its
// commands again and again while each reader reads in a loop.
TEST_P(ReadersAndWriters, ReadersRunningBesideAWriterSeeOnlyWholeArchives)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    std::map<std::string, int> counts;
    for (const Reader &reader : READERS) {
        SCOPED_TRACE(std::string(reader.label) + ", reader held");
        reset();
        clear_dir(xdir);
        std::string log = tmp / "reader.log";
        OutputFiles files(tmp.path());
        HeldRun held = start_held(Strace().log(log).path(work + "/lib.a")
                                      .signal_at("pread64", "SIGSTOP", 3)
                                      .command(ar_command(with_archive(reader.args, work + "/lib.a"))),
                                  xdir, log, files.out_fd, files.err_fd);
        files.close_here();
        ASSERT_GT(held.stopped, 0) << "the reader never reached its third read";
        RunResult w = write_step(0);
        EXPECT_EQ(w.status, 0) << "the writer failed: " << w.err;
        kill(held.stopped, SIGCONT);
        RunResult r;
        r.status = exit_status(held.strace);
        r.out = read_file(files.out_path);
        r.err = read_file(files.err_path);
        judge(reader, r, counts, "held");
    }

    reset();
    fflush(nullptr);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (size_t k = 0; k < FREE_STEPS; ++k) {
            RunResult w = write_step(k);
            if (w.status != 0)
                _exit(1);
        }
        _exit(0);
    }
    int reads = 0;
    for (bool writing = true; writing;) {
        for (const Reader &reader : READERS) {
            clear_dir(xdir);
            RunResult r = ar_at(xdir, with_archive(reader.args, work + "/lib.a")).r;
            judge(reader, r, counts, "running free");
            ++reads;
        }
        int status = 0;
        pid_t done = waitpid(writer, &status, WNOHANG);
        if (done == writer) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
            writing = false;
        }
    }
    printf("[readers and writers] %s: %d reads beside the writer; ", GetParam().label.c_str(), reads);
    for (const auto &c : counts)
        printf("%s %d; ", c.first.c_str(), c.second);
    printf("\n");
    EXPECT_EQ(counts["wrong"], 0);
}

INSTANTIATE_TEST_SUITE_P(OneArchive, ReadersAndWriters, ::testing::ValuesIn(writer_cases()),
                         ByLabel());

// A stopped change whose journal this reader may read but not apply (the
// archive is its own, but read-only): every reader gets the old archive.
TEST(ReadersAndWriters, AReaderThatMayNotUndoReadsTheOldArchive)
{
    if (geteuid() != 0) {
        if (const char *ci = getenv("CI"); ci != nullptr && strcmp(ci, "true") == 0)
            FAIL() << "CI=true: this test needs root";
        GTEST_SKIP() << "needs root to run as a user whom permissions bind";
    }
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const int USER = 4242;
    TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    std::string dir = tmp / "own";
    make_dirs(dir);
    ASSERT_EQ(chown(dir.c_str(), USER, USER), 0);
    const std::vector<Member> members = {{"m1.o", filler(20000, 1)}, {"m2.o", filler(30001, 2)},
                                         {"m3.o", filler(10000, 3)}};
    write_file(dir + "/lib.a", archive_bytes(members));
    ASSERT_EQ(chown((dir + "/lib.a").c_str(), USER, USER), 0);
    RunOptions as_user;
    as_user.uid = USER;
    as_user.gid = USER;
    as_user.cwd = dir;
    RunResult k = killed_at(dir, TRUNCATE_CALL, 1, {"-dS", "lib.a", "m1.o"}, as_user);
    ASSERT_EQ(k.signal, SIGKILL) << k.err;
    ASSERT_EQ(chmod((dir + "/lib.a").c_str(), 0444), 0);
    const std::string torn = read_file(dir + "/lib.a");
    RunResult mk = run({"/bin/mkdir", "x"}, as_user);
    ASSERT_EQ(mk.status, 0);
    expect_old_members(dir + "/lib.a", members, dir + "/x", as_user);
    EXPECT_TRUE(read_file(dir + "/lib.a") == torn) << "the read-only archive was written";
}

}  // namespace
