// A reader held at a named call while a writer changes the archive: each
// outcome of the reader's look. The reader is stopped (strace, SIGSTOP)
// right after the read that brought the header of a member of more than
// 4 KiB, before its data; the writer then runs a whole change, or is
// stopped itself with its change written but not committed; then the
// reader goes on. What it gives is decided beforehand:
//
//   the change is under way (its journal covers it)  the old archive's output
//   the change came and went, nothing left yet       the new archive's output
//   the change came and went after output left      "changed while being read"
//   an append came and went                          the old archive's output
//   one came and went, another is under way          the old archive's output
//   an append to an archive without a count of       what a change that came and
//   changes (made by another tool) came and went     went gives
//
// A reader whose first look is out of date by the time it acts goes by the
// archive as it is then. And -p into a pipe that is drained only after a
// writer ran gets the old bytes or fails, never the writer's.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

enum class Writer { held, whole, twice };  // twice: whole, then held
enum class Want { old_output, new_output, changed };

struct LookCase : Labelled {
    std::vector<std::string> args;  // "lib.a" stands for the archive
    Writer writer;
    std::vector<std::string> change;  // the writer's arguments
    Want want;
    bool counted = true;  // the archive has a count of changes in place, as ar's have
};

const std::vector<std::string> REPLACE = {"-rS", "lib.a", "v/big.o"};
const std::vector<std::string> APPEND = {"-qS", "lib.a", "new.o"};
// -t shows names alone: its change takes big.o out.
const std::vector<std::string> DELETE = {"-dS", "lib.a", "big.o"};

// a.o (larger than what -p gathers, so -p writes it out before big.o),
// big.o, c.o.
constexpr size_t A_SIZE = 200000;
std::vector<Member> start_members()
{
    return {{"a.o", filler(A_SIZE, 1)}, {"big.o", filler(10000, 2)}, {"c.o", filler(101, 3)}};
}

// A directory for a writer: lib.a holding archive (with a count of changes
// where counted), and the files the changes take, v/big.o and new.o. Their
// dates go into the headers, so they are the same wherever the directory is
// made.
void put_work(const std::string &dir, const std::string &archive, bool counted = true)
{
    make_dirs(dir + "/v");
    write_file(dir + "/lib.a", archive);
    if (counted)
        set_change_count(dir + "/lib.a");
    write_file(dir + "/v/big.o", filler(10000, 9));
    write_file(dir + "/new.o", filler(3000, 8));
    set_mtime(dir + "/v/big.o", 1700000400);
    set_mtime(dir + "/new.o", 1700000400);
}

std::vector<LookCase> look_cases()
{
    const std::vector<std::pair<const char *, std::vector<std::string>>> readers = {
        {"t", {"-t", "lib.a"}},          {"tv", {"-tv", "lib.a"}},
        {"p", {"-p", "lib.a"}},          {"pName", {"-p", "lib.a", "big.o"}},
        {"pv", {"-pv", "lib.a"}},        {"x", {"-x", "lib.a"}},
        {"xv", {"-xv", "lib.a"}},        {"xo", {"-xo", "lib.a"}},
    };
    std::vector<LookCase> cases;
    for (const auto &r : readers) {
        std::string name = r.first;
        // Output leaves before big.o for -p and -pv (a.o's data) and for
        // every -x (a.o's file); -t gathers its listing, -p big.o has none.
        bool left = name == "p" || name == "pv" || name[0] == 'x';
        const std::vector<std::string> &change = name == "t" ? DELETE : REPLACE;
        cases.push_back({name + "_Covered", r.second, Writer::held, change, Want::old_output});
        cases.push_back({name + "_CameAndWent", r.second, Writer::whole, change,
                         left ? Want::changed : Want::new_output});
        cases.push_back({name + "_Append", r.second, Writer::whole, APPEND, Want::old_output});
        cases.push_back(
            {name + "_AppendThenAppendUnderWay", r.second, Writer::twice, APPEND, Want::old_output});
        cases.push_back({name + "_AppendWithoutCount", r.second, Writer::whole, APPEND,
                         left ? Want::changed : Want::new_output, false});
    }
    return cases;
}

// The preads of the archive a run of args makes, in order: offset, length.
std::vector<std::pair<long long, long long>> preads_of(const std::vector<std::string> &args,
                                                       const std::string &archive,
                                                       const std::string &cwd)
{
    std::string log = cwd + "/../preads.log";
    traced_ar_at(Strace().log(log).path(archive).trace("pread64").signals("none"), cwd,
                 with_archive(args, archive));
    std::vector<std::pair<long long, long long>> reads;
    // pread64(3, "...", 4096, 8192) = 4096: the offset is the last
    // argument, the result what follows the last " = " (strace pads short
    // lines before it).
    for (const std::string &l : split_lines(read_file(log))) {
        size_t equals = l.rfind(" = ");
        size_t close = equals == std::string::npos ? equals : l.rfind(')', equals);
        if (l.compare(0, 8, "pread64(") != 0 || close == std::string::npos ||
            !isdigit(static_cast<unsigned char>(l[equals + 3])))
            continue;
        size_t comma = l.rfind(", ", close);
        reads.push_back({std::stoll(l.substr(comma + 2, close - comma - 2)),
                         std::stoll(l.substr(equals + 3))});
    }
    unlink(log.c_str());
    return reads;
}

// A writer's run of args in dir, stopped (strace, SIGSTOP) at its nth
// fdatasync of the archive, its output thrown away.
HeldRun held_writer(const std::string &dir, const std::vector<std::string> &args, int nth,
                    const std::string &log)
{
    return start_held(Strace().log(log).path("lib.a")
                          .signal_at("fdatasync", "SIGSTOP", nth)
                          .command(ar_command(args)),
                      dir, log);
}

class ReaderLook : public ::testing::TestWithParam<LookCase> {
protected:
    TempDir tmp;
    std::string work = tmp / "work";
    std::string xdir = tmp / "x";

    void SetUp() override
    {
        put_work(work, archive_bytes(start_members()), GetParam().counted);
        make_dirs(xdir);
    }

    // What the reader gives for the archive bytes: its output, or for -x
    // the names, contents and dates of the files it made.
    std::string output_for(const std::string &bytes, int *status)
    {
        TempDir scratch;
        make_dirs(scratch / "x");
        write_file(scratch / "lib.a", bytes);
        RunResult r = ar_at(scratch / "x", with_archive(GetParam().args, scratch / "lib.a")).r;
        *status = r.status;
        return r.out + files_made(scratch / "x", dated());
    }

    // -xo: the files made keep the members' dates.
    bool dated() const { return GetParam().args[0] == "-xo"; }
};

TEST_P(ReaderLook, TheLookDecidesWhatTheReaderGives)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const LookCase &c = GetParam();
    const std::string archive = work + "/lib.a";
    const std::string old_bytes = read_file(archive);
    // The new archive: the writer's change made on a copy.
    std::string new_bytes;
    {
        TempDir scratch;
        put_work(scratch.path(), old_bytes, c.counted);
        for (int k = 0; k < (c.writer == Writer::twice ? 2 : 1); ++k) {
            Ran w = ar(scratch, c.change);
            ASSERT_EQ(w.r.status, 0) << w.text();
        }
        new_bytes = read_file(scratch / "lib.a");
    }
    int old_status = 0, new_status = 0;
    std::string old_output = output_for(old_bytes, &old_status);
    std::string new_output = output_for(new_bytes, &new_status);
    ASSERT_EQ(old_status, 0);
    // Only an append may leave what a reader gives as it was (-p big.o).
    if (c.change != APPEND) {
        ASSERT_NE(old_output, new_output);
    }

    // Which read brings big.o's header (at 8 + the whole of a.o).
    const long long big_header = 8 + 60 + A_SIZE;
    int hold = 0;
    std::vector<std::pair<long long, long long>> reads = preads_of(c.args, archive, xdir);
    for (size_t i = 0; i < reads.size(); ++i)
        if (reads[i].first <= big_header && reads[i].first + reads[i].second >= big_header + 60)
            hold = static_cast<int>(i) + 1;
    std::string seen;
    for (const auto &r : reads)
        seen += " " + std::to_string(r.first) + "+" + std::to_string(r.second);
    ASSERT_GT(hold, 0) << "no read brings big.o's header; reads:" << seen;
    SCOPED_TRACE("held after read " + std::to_string(hold) + " of" + seen);
    for (const std::string &n : list_dir(xdir))
        unlink((xdir + "/" + n).c_str());

    OutputFiles files(tmp.path());
    std::string reader_log = tmp / "reader.log";
    std::vector<std::string> reader = Strace().log(reader_log).path(archive)
                                          .signal_at("pread64", "SIGSTOP", hold)
                                          .command(ar_command(with_archive(c.args, archive)));
    auto [reader_strace, stopped_reader] =
        start_held(reader, xdir, reader_log, files.out_fd, files.err_fd);
    ASSERT_GT(stopped_reader, 0) << "the reader never reached its hold";

    HeldRun writer;
    if (c.writer != Writer::held) {
        Ran w = ar_at(work, c.change);
        ASSERT_EQ(w.r.status, 0) << w.text();
    }
    if (c.writer != Writer::whole) {
        // Held with its change written, before the commit's sync.
        writer = held_writer(work, c.change, 2, tmp / "writer.log");
        ASSERT_GT(writer.stopped, 0) << "the writer never reached its hold";
    }
    kill(stopped_reader, SIGCONT);
    int status = exit_status(reader_strace);
    files.close_here();
    if (writer.stopped > 0) {
        kill(writer.stopped, SIGCONT);
        EXPECT_EQ(exit_status(writer.strace), 0) << "the writer failed";
        EXPECT_EQ(read_file(archive), new_bytes);
    }
    std::string out = read_file(files.out_path), err = read_file(files.err_path);
    std::string got = out + files_made(xdir, dated());
    switch (c.want) {
    case Want::old_output:
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(err, "");
        EXPECT_TRUE(got == old_output) << "not the old archive's output: " << got.size()
                                       << " bytes, " << old_output.size() << " wanted";
        break;
    case Want::new_output:
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(err, "");
        EXPECT_TRUE(got == new_output) << "not the new archive's output: " << got.size()
                                       << " bytes, " << new_output.size() << " wanted";
        break;
    case Want::changed:
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err, "ar: " + archive + ": changed while being read\n");
        // What left is the front of the old archive's output.
        EXPECT_TRUE(out == old_output.substr(0, out.size()))
            << out.size() << " bytes that are not the front of the old output";
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(HeldAfterAHeader, ReaderLook, ::testing::ValuesIn(look_cases()), ByLabel());

// -p into a pipe that its reader drains only after a writer changed the
// archive: the bytes that come out are the old archive's (all of them, or
// a front of them and "changed while being read"), never the writer's.
struct PipeCase : Labelled {
    std::vector<std::string> change;
    bool whole;  // the old output comes out whole (an append)
};

class PrintIntoAPipe : public ::testing::TestWithParam<PipeCase> {};

TEST_P(PrintIntoAPipe, DeliversTheOldBytes)
{
    const PipeCase &c = GetParam();
    TempDir dir;
    std::vector<Member> members = {{"m0.o", filler(300 * 1024, 1)}, {"m1.o", filler(200 * 1024, 2)}};
    write_file(dir / "lib.a", archive_bytes(members));
    set_change_count(dir / "lib.a");
    write_file(dir / "m0.o", filler(300 * 1024, 7));
    write_file(dir / "new.o", filler(1000, 8));
    const std::string old_output = members[0].data + members[1].data;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int page = static_cast<int>(sysconf(_SC_PAGESIZE));
    ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, page), page);
    int err_fd = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t reader = start_program({TEST_AR, "-p", "lib.a"}, dir.path(), p[1], err_fd);
    close(p[1]);
    close(err_fd);
    // The pipe full: the reader waits in its write.
    ASSERT_TRUE(wait_until([&] { return pipe_holds(p[0], page); })) << "the pipe never filled";
    Ran w = ar(dir, c.change);
    ASSERT_EQ(w.r.status, 0) << w.text();
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = exit_status(reader);
    std::string err = read_file(dir / "err");
    ASSERT_GE(got.size(), static_cast<size_t>(page));
    EXPECT_TRUE(got == old_output.substr(0, got.size())) << "bytes the old archive does not hold";
    if (c.whole) {
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(got.size(), old_output.size());
    } else {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err, "ar: lib.a: changed while being read\n");
    }
}

INSTANTIATE_TEST_SUITE_P(AWriterRanMeanwhile, PrintIntoAPipe,
                         ::testing::Values(PipeCase{"ReplaceTheFirstMember", {"-rS", "lib.a", "m0.o"}, false},
                                           PipeCase{"DeleteTheFirstMember", {"-dS", "lib.a", "m0.o"}, false},
                                           PipeCase{"Append", {"-qS", "lib.a", "new.o"}, true}),
                         ByLabel());

// A reader held right after its first look at the archive's first bytes,
// while a writer's change ends, or dies, before the reader acts on what it
// saw. What it saw without the lock is out of date by then: a reader that
// acted on it would cut off a finished append, call a whole archive no
// archive, miss a journal that went with its ended change, or remove the
// journal of a change that began and stopped since, which is the only copy
// of the old bytes. It must go by the archive as it is when it acts.
struct StaleCase : Labelled {
    std::vector<std::string> change;  // held with its mark written
    bool reader_first;                // the reader's look comes before the mark
    bool killed;                      // the writer dies held; otherwise it ends
    std::vector<std::string> after;   // a whole change before the reader goes on
};

class StaleLook : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StaleLook, TheReaderGoesByTheArchiveAsItIsWhenItActs)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const StaleCase &c = GetParam();
    TempDir tmp;
    const std::string work = tmp / "work";
    put_work(work, archive_bytes(start_members()));
    const std::string archive = work + "/lib.a";
    const std::string old_bytes = read_file(archive);
    // The archive the run ends with, and what -p gives for it.
    std::string want_bytes = old_bytes, want_output;
    {
        TempDir scratch;
        put_work(scratch.path(), old_bytes);
        if (!c.killed) {
            ASSERT_EQ(ar(scratch, c.change).r.status, 0);
            if (!c.after.empty()) {
                ASSERT_EQ(ar(scratch, c.after).r.status, 0);
            }
            want_bytes = read_file(scratch / "lib.a");
        }
        write_file(scratch / "lib.a", want_bytes);
        Ran p = ar(scratch, {"-p", "lib.a"});
        ASSERT_EQ(p.r.status, 0) << p.text();
        want_output = p.r.out;
    }
    std::vector<std::pair<long long, long long>> reads = preads_of({"-p", "lib.a"}, archive, work);
    ASSERT_FALSE(reads.empty());
    ASSERT_EQ(reads[0], (std::pair<long long, long long>{0, 8})) << "the first read is not the look";

    OutputFiles files(tmp.path());
    std::string reader_log = tmp / "reader.log";
    pid_t reader_strace = -1, stopped_reader = -1;
    HeldRun writer;
    auto hold_reader = [&] {
        HeldRun h = start_held(Strace().log(reader_log).path(archive)
                                   .signal_at("pread64", "SIGSTOP", 1)
                                   .command(ar_command({"-p", archive})),
                               work, reader_log, files.out_fd, files.err_fd);
        reader_strace = h.strace;
        stopped_reader = h.stopped;
    };
    // The writer stopped after the sync of its mark, the lock held.
    if (c.reader_first) {
        hold_reader();
        writer = held_writer(work, c.change, 1, tmp / "writer.log");
    } else {
        writer = held_writer(work, c.change, 1, tmp / "writer.log");
        hold_reader();
    }
    files.close_here();
    ASSERT_GT(stopped_reader, 0) << "the reader never reached its hold";
    ASSERT_GT(writer.stopped, 0) << "the writer never reached its hold";
    ASSERT_NE(read_file(archive).substr(0, 8), "!<arch>\n") << "the writer's mark is not there";
    kill(writer.stopped, c.killed ? SIGKILL : SIGCONT);
    int writer_status = exit_status(writer.strace);
    if (!c.killed) {
        ASSERT_EQ(writer_status, 0) << "the writer failed";
    }
    if (!c.after.empty()) {
        Ran a = ar_at(work, c.after);
        ASSERT_EQ(a.r.status, 0) << a.text();
    }
    kill(stopped_reader, SIGCONT);
    EXPECT_EQ(exit_status(reader_strace), 0);
    EXPECT_EQ(read_file(files.err_path), "");
    EXPECT_TRUE(read_file(files.out_path) == want_output) << "not what the archive holds";
    EXPECT_TRUE(read_file(archive) == want_bytes) << hex(read_file(archive).substr(0, 8));
    EXPECT_EQ(list_dir(work), (std::vector<std::string>{"lib.a", "new.o", "v"}));
}

INSTANTIATE_TEST_SUITE_P(
    HeldAfterItsLook, StaleLook,
    ::testing::Values(
        StaleCase{"AppendEnded", APPEND, false, false, {}},
        StaleCase{"AppendEndedThenADelete", APPEND, false, false, {"-dS", "lib.a", "a.o"}},
        StaleCase{"ChangeEnded", REPLACE, false, false, {}},
        StaleCase{"ChangeBeganAndDied", REPLACE, true, true, {}}),
    ByLabel());

// A reader that has put out a piece of a large member and reads the next
// one while a writer's change, under way, has cut the archive short behind
// it (the writer held after its delete is written, before its commit): the
// read comes up short, and the look that follows finds the change's
// journal. The bytes it asked for are among those the journal keeps, so the
// reader reads them again through it, and gives the old archive's output.
struct CutCase : Labelled {
    std::vector<std::string> args;  // "lib.a" stands for the archive
};

class CutShort : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutShort, AReadPastTheNewEndIsReadThroughTheJournal)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const CutCase &c = GetParam();
    TempDir tmp;
    const std::string work = tmp / "work", xdir = tmp / "x";
    make_dirs(work);
    make_dirs(xdir);
    const std::string a = filler(1 << 20, 4), b = filler(101, 5);
    const std::string archive = work + "/lib.a";
    write_file(archive, archive_bytes({{"a.o", a}, {"b.o", b}}));
    const std::vector<std::string> change = {"-dS", "lib.a", "a.o"};
    const std::string want_bytes = archive_bytes({{"b.o", b}});

    OutputFiles files(tmp.path());
    std::string reader_log = tmp / "reader.log";
    // The reader stopped after it wrote a.o's first piece, before it reads
    // the next.
    std::vector<std::string> reader = Strace().log(reader_log).signal_at("write", "SIGSTOP", 1)
                                          .command(ar_command(with_archive(c.args, archive)));
    auto [reader_strace, stopped_reader] =
        start_held(reader, xdir, reader_log, files.out_fd, files.err_fd);
    // The writer stopped at its commit's sync, the archive cut to b.o.
    HeldRun writer = held_writer(work, change, 2, tmp / "writer.log");
    files.close_here();
    ASSERT_GT(stopped_reader, 0) << "the reader never reached its hold";
    ASSERT_GT(writer.stopped, 0) << "the writer never reached its hold";
    struct stat st;
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    ASSERT_EQ(st.st_size, static_cast<off_t>(want_bytes.size())) << "the archive is not cut yet";

    kill(stopped_reader, SIGCONT);
    EXPECT_EQ(exit_status(reader_strace), 0);
    EXPECT_EQ(read_file(files.err_path), "");
    kill(writer.stopped, SIGCONT);
    EXPECT_EQ(exit_status(writer.strace), 0) << "the writer failed";
    EXPECT_TRUE(read_file(archive) == want_bytes);
    if (c.args[0] == "-x") {
        EXPECT_EQ(list_dir(xdir), (std::vector<std::string>{"a.o", "b.o"}));
        EXPECT_TRUE(read_file(xdir + "/a.o") == a) << "a.o is not the old member";
        EXPECT_TRUE(read_file(xdir + "/b.o") == b);
    } else {
        EXPECT_TRUE(read_file(files.out_path) == a + b) << "not the old archive's output";
    }
}

INSTANTIATE_TEST_SUITE_P(ADeleteUnderWay, CutShort,
                         ::testing::Values(CutCase{"Print", {"-p", "lib.a"}},
                                           CutCase{"Extract", {"-x", "lib.a"}}),
                         ByLabel());

// An append that begins between the two halves of a reader's look, after
// its fstat and before its read of the archive's first bytes, where an
// append under way at the fstat ended: the mark's length lies past the
// length the fstat gave. It is an append all the same, behind the old end, and the reader,
// which has made a file already, goes on and gives the old archive.
TEST(AppendBesideALook, AMarkYoungerThanTheLooksLengthIsAnAppend)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir tmp;
    const std::string work = tmp / "work", xdir = tmp / "x";
    make_dirs(work);
    make_dirs(xdir);
    const std::vector<Member> members = start_members();
    const std::string archive = work + "/lib.a";
    write_file(archive, archive_bytes(members));
    set_change_count(archive);
    write_file(work + "/new.o", filler(3000, 8));
    const std::vector<std::string> append = {"-qS", "lib.a", "new.o"};

    // The reader is stopped twice: after its first write (a.o's first
    // piece, into its file), until a first append has written its mark;
    // then after the fstat of its next look, which finds the archive
    // written but not yet grown, while that append ends and a second one
    // writes its mark. Its fstats are counted in a run beforehand, up to
    // that look's.
    // The stat calls are of whichever kind the build makes (newfstatat,
    // statx on 32-bit x86).
    std::string log = tmp / "count.log";
    Ran counted = traced_ar_at(Strace().show_paths().log(log).trace("%%stat,write").signals("none"),
                               xdir, {"-x", archive});
    ASSERT_EQ(counted.r.status, 0) << counted.text();
    int hold = 0, stats = 0;
    bool written = false;
    for (const std::string &l : split_lines(read_file(log))) {
        if (l.compare(0, 6, "write(") == 0) {
            written = true;
            continue;
        }
        if (l.empty() || l[0] == '-' || l[0] == '+')
            continue;
        ++stats;
        if (written && l.find("<" + archive + ">") != std::string::npos) {
            hold = stats;
            break;
        }
    }
    ASSERT_GT(hold, 0) << "no look after the first write:\n" << read_file(log);
    for (const std::string &n : list_dir(xdir))
        unlink((xdir + "/" + n).c_str());

    OutputFiles files(tmp.path());
    std::string reader_log = tmp / "reader.log";
    auto [reader_strace, stopped_reader] =
        start_held(Strace()
                       .log(reader_log)
                       .trace("%%stat,write")
                       .inject("write:signal=SIGSTOP:when=1")
                       .inject("%%stat:signal=SIGSTOP:when=" + std::to_string(hold))
                       .command(ar_command({"-x", archive})),
                   xdir, reader_log, files.out_fd, files.err_fd);
    ASSERT_GT(stopped_reader, 0) << "the reader never reached its first hold";
    // Each append stopped after its mark's sync, the lock held.
    HeldRun first = held_writer(work, append, 1, tmp / "first.log");
    ASSERT_GT(first.stopped, 0) << "the first append never reached its hold";
    kill(stopped_reader, SIGCONT);
    ASSERT_EQ(wait_for_strace_stop(reader_strace, reader_log, 2), stopped_reader)
        << "the reader never reached its look";
    kill(first.stopped, SIGCONT);
    ASSERT_EQ(exit_status(first.strace), 0) << "the first append failed";
    HeldRun second = held_writer(work, append, 1, tmp / "second.log");
    files.close_here();
    ASSERT_GT(second.stopped, 0) << "the second append never reached its hold";
    ASSERT_EQ(read_file(archive).substr(0, 2), "!+") << "the second append's mark is not there";

    kill(stopped_reader, SIGCONT);
    EXPECT_EQ(exit_status(reader_strace), 0);
    EXPECT_EQ(read_file(files.err_path), "");
    kill(second.stopped, SIGCONT);
    EXPECT_EQ(exit_status(second.strace), 0) << "the writer failed";
    ASSERT_EQ(list_dir(xdir), (std::vector<std::string>{"a.o", "big.o", "c.o"}));
    for (const Member &m : members)
        EXPECT_TRUE(read_file(xdir + "/" + m.name) == m.data) << m.name << " is not the old member";
}

}  // namespace

// A reader that read through the journal of a change goes on reading the
// old archive once the change has ended and an append has come: -p of a
// member of 2 MiB into a pipe that is drained only as the steps go, while
// a replacement of an earlier member is under way (the reader takes its
// journal at its next look), ends, and an append follows. The reader's
// output is the old member whole, with status 0.
TEST(ReadThroughAChange, AnAppendAfterItChangesNothingRead)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir tmp;
    const std::string work = tmp / "work";
    make_dirs(work);
    const std::string e = filler(5000, 3), m = filler(2 << 20, 4);
    const std::string archive = work + "/lib.a";
    write_file(archive, archive_bytes({{"e.o", e}, {"m.o", m}}));
    set_change_count(archive);
    write_file(work + "/e.o", filler(5000, 5));
    write_file(work + "/new.o", filler(3000, 6));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int page = static_cast<int>(sysconf(_SC_PAGESIZE));
    ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, page), page);
    int err_fd = open((tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t reader = start_program({TEST_AR, "-p", archive, "m.o"}, work, p[1], err_fd);
    close(p[1]);
    close(err_fd);
    auto wait_full = [&] { return wait_until([&] { return pipe_holds(p[0], page); }); };
    std::string got;
    auto drain = [&](size_t n) {
        char buf[65536];
        while (n > 0) {
            ssize_t r = read(p[0], buf, std::min(n, sizeof buf));
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
            n -= static_cast<size_t>(r);
        }
    };
    // The reader waits in its write of m.o's first piece.
    ASSERT_TRUE(wait_full()) << "the pipe never filled";
    // The replacement of e.o held at its commit's sync, its mark in place.
    HeldRun writer = held_writer(work, {"-rS", "lib.a", "e.o"}, 2, tmp / "writer.log");
    ASSERT_GT(writer.stopped, 0) << "the writer never reached its hold";
    // The first piece out: the reader looks before its second, and waits in it.
    drain(128 * 1024);
    ASSERT_TRUE(wait_full()) << "the pipe never filled again";
    kill(writer.stopped, SIGCONT);
    ASSERT_EQ(exit_status(writer.strace), 0) << "the writer failed";
    Ran q = ar_at(work, {"-qS", "lib.a", "new.o"});
    ASSERT_EQ(q.r.status, 0) << q.text();
    drain(m.size());
    close(p[0]);
    EXPECT_EQ(exit_status(reader), 0) << read_file(tmp / "err");
    EXPECT_EQ(read_file(tmp / "err"), "");
    EXPECT_TRUE(got == m) << got.size() << " bytes that are not the old member";
}

// A reader that opens while a change in place is on its way to its mark
// (held at each of its calls before it: the count proved, the journal
// synced, named, its directory synced) reads the archive as it is; the
// change then comes and goes before the reader's next look, which tells
// it so by the count. The reader has put out its first piece, all of it
// the old member's: it fails with "changed while being read", having given
// nothing of the new. Opened once the mark is there, it reads the old
// archive through the journal, whole.
struct OpenCase : Labelled {
    const char *call;  // the writer held at its first call of this
    int nth;
    bool whole;  // the reader gives the old member whole
};

class ReaderOpensDuringAChange : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ReaderOpensDuringAChange, GivesOnlyTheOldBytes)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const OpenCase &c = GetParam();
    TempDir tmp;
    const std::string work = tmp / "work";
    make_dirs(work);
    const std::string big = filler(1 << 20, 7), fresh = filler(1 << 20, 8);
    const std::string archive = work + "/lib.a";
    write_file(archive, archive_bytes({{"big.o", big}, {"c.o", "c\n"}}));
    set_change_count(archive);
    write_file(work + "/big.o", fresh);
    std::vector<std::string> writer = Strace().log(tmp / "writer.log")
                                          .signal_at(c.call, "SIGSTOP", c.nth)
                                          .command(ar_command({"-rS", "lib.a", "big.o"}));
    auto [writer_strace, held] = start_held(writer, work, tmp / "writer.log");
    ASSERT_GT(held, 0) << "the writer never reached its hold";
    OutputFiles files(tmp.path());
    std::string reader_log = tmp / "reader.log";
    auto [reader_strace, stopped_reader] =
        start_held(Strace().log(reader_log).signal_at("write", "SIGSTOP", 1).command(
                       ar_command({"-p", archive, "big.o"})),
                   work, reader_log, files.out_fd, files.err_fd);
    files.close_here();
    ASSERT_GT(stopped_reader, 0) << "the reader never reached its first write";
    kill(held, SIGCONT);
    ASSERT_EQ(exit_status(writer_strace), 0) << "the writer failed";
    kill(stopped_reader, SIGCONT);
    int status = exit_status(reader_strace);
    std::string out = read_file(files.out_path), err = read_file(files.err_path);
    if (c.whole) {
        EXPECT_EQ(status, 0) << err;
        EXPECT_TRUE(out == big) << out.size() << " bytes that are not the old member";
    } else {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err, "ar: " + archive + ": changed while being read\n");
        EXPECT_EQ(out.size(), 128u * 1024) << "not the first piece alone";
        EXPECT_TRUE(out == big.substr(0, out.size())) << "bytes that are not the old member's";
    }
}

INSTANTIATE_TEST_SUITE_P(
    HeldBeforeItsMark, ReaderOpensDuringAChange,
    ::testing::Values(OpenCase{"AtTheCountsProof", "fsetxattr", 1, false},
                      OpenCase{"AtTheJournalsSync", "fdatasync", 1, false},
                      OpenCase{"AtTheJournalsName", "linkat", 1, false},
                      OpenCase{"AtTheDirectorysSync", "fsync", 1, false},
                      OpenCase{"AtTheMarksSync", "fdatasync", 2, true}),
    ByLabel());

// A reader that finds the change's maker at work checks the journal, as an
// undo would, before it reads through it: a saved byte damaged meanwhile
// (a bad block) makes it fail with the journal named damaged, having
// given nothing, where it would have served the new bytes as the old.
TEST(ReadThroughAChange, ADamagedJournalIsNotReadThrough)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir tmp;
    const std::string work = tmp / "work";
    make_dirs(work);
    const std::string big = filler(100000, 7);
    const std::string archive = work + "/lib.a";
    write_file(archive, archive_bytes({{"big.o", big}, {"c.o", "c\n"}}));
    set_change_count(archive);
    write_file(work + "/big.o", filler(100000, 8));
    // Held at its commit's sync (the second of the archive), the mark in place.
    HeldRun writer = held_writer(work, {"-rS", "lib.a", "big.o"}, 2, tmp / "writer.log");
    ASSERT_GT(writer.stopped, 0) << "the writer never reached its hold";
    std::string journal = work + "/lib.a-journal";
    std::string bytes = read_file(journal);
    ASSERT_GT(bytes.size(), 9000u);
    bytes[8192 + 100] = static_cast<char>(bytes[8192 + 100] ^ 1);
    int fd = open(journal.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data() + 8192 + 100, 1, 8192 + 100), 1);
    close(fd);
    Ran p = ar_at(work, {"-p", "lib.a", "big.o"});
    EXPECT_EQ(p.r.status, 1);
    EXPECT_EQ(p.r.out.size(), 0u) << "the reader gave bytes";
    char real[4096];
    ASSERT_NE(realpath(work.c_str(), real), nullptr);
    EXPECT_EQ(p.r.err, std::string("ar: ") + real +
                           "/lib.a-journal: the journal of lib.a is damaged, left alone\n");
    kill(writer.stopped, SIGCONT);
    EXPECT_EQ(exit_status(writer.strace), 0) << "the writer failed";
}

// Where the file system makes no files without a name, the journal is
// written under a temporary name and renamed: a reader beside the change
// reads the old archive through it as anywhere else, and nothing is left
// once the change is done.
TEST(ReadThroughAChange, AJournalMadeUnderATemporaryNameIsReadThrough)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir tmp;
    const std::string work = tmp / "work";
    make_dirs(work);
    char real[4096];
    ASSERT_NE(realpath(work.c_str(), real), nullptr);
    const std::string big = filler(100000, 7), fresh = filler(100000, 8);
    const std::string archive = work + "/lib.a";
    write_file(archive, archive_bytes({{"big.o", big}, {"c.o", "c\n"}}));
    set_change_count(archive);
    write_file(work + "/big.o", fresh);
    // Which open makes the journal without a name: the one of the
    // archive's directory with O_TMPFILE.
    std::string opened;  // the copy's directory as that open names it
    {
        TempDir scratch;
        write_file(scratch / "lib.a", read_file(archive));
        write_file(scratch / "big.o", fresh);
        Ran count = traced_ar(Strace().log(tmp / "count.log").trace("openat"), scratch,
                              {"-rS", "lib.a", "big.o"});
        ASSERT_EQ(count.r.status, 0) << count.text();
        char scratch_real[4096];
        ASSERT_NE(realpath(scratch.path().c_str(), scratch_real), nullptr);
        opened = std::string("\"") + scratch_real + "\", ";
    }
    int nth = 0, n = 0;
    for (const std::string &line : split_lines(read_file(tmp / "count.log"))) {
        if (line.compare(0, 7, "openat(") != 0)
            continue;
        ++n;
        if (nth == 0 && line.find("O_TMPFILE") != std::string::npos &&
            line.find(opened) != std::string::npos)
            nth = n;
    }
    ASSERT_GT(nth, 0) << read_file(tmp / "count.log");
    // That open refused; the writer held at its commit's sync (the third:
    // the journal's, the mark's, the archive's).
    std::vector<std::string> writer = Strace()
                                          .log(tmp / "writer.log")
                                          .trace("openat,fdatasync")
                                          .inject("openat:error=EOPNOTSUPP:when=" +
                                                  std::to_string(nth))
                                          .inject("fdatasync:signal=SIGSTOP:when=3")
                                          .command(ar_command({"-rS", "lib.a", "big.o"}));
    auto [writer_strace, held] = start_held(writer, work, tmp / "writer.log");
    ASSERT_GT(held, 0) << "the writer never reached its hold:\n" << read_file(tmp / "writer.log");
    std::string log = read_file(tmp / "writer.log");
    EXPECT_NE(log.find("O_TMPFILE"), std::string::npos) << log;
    EXPECT_EQ(list_dir(work), (std::vector<std::string>{"big.o", "lib.a", "lib.a-journal"}));
    Ran p = ar_at(work, {"-p", "lib.a", "big.o"});
    EXPECT_EQ(p.r.status, 0) << p.text();
    EXPECT_TRUE(p.r.out == big) << p.r.out.size() << " bytes that are not the old member";
    kill(held, SIGCONT);
    EXPECT_EQ(exit_status(writer_strace), 0) << "the writer failed";
    EXPECT_EQ(list_dir(work), (std::vector<std::string>{"big.o", "lib.a"}));
    Ran after = ar_at(work, {"-p", "lib.a", "big.o"});
    EXPECT_TRUE(after.r.out == fresh) << "not the new member";
}
