// Hostile surroundings: standard descriptors closed at start-up, a member
// whose file is the archive itself, a file-size limit with SIGXFSZ at its
// default, signals at any system call of a rewrite, operands that block, an
// archive reached through a dangling symbolic link, and quick append behind
// an archive of odd length. Each case once failed: the archive was damaged,
// lost or the run hung.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

// Every regular file of a directory with its bytes, and every symbolic link
// with its target, one entry a line, for comparing two directories.
std::string tree(const std::string &dir)
{
    std::string out;
    for (const std::string &name : list_dir(dir)) {
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(path.c_str(), target, sizeof target);
            out += name + " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
        } else if (S_ISREG(st.st_mode)) {
            out += name + ":\n" + hex(read_file(path));
        } else {
            out += name + " (other)\n";
        }
    }
    return out;
}

// A member as the tool makes it from the file at path.
Member file_member(const std::string &path, const std::string &name, const std::string &data)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return Member{name, "(no file " + path + ")"};
    Member m{name, data, st.st_mtime};
    m.uid = st.st_uid & 0xffff;
    m.gid = st.st_gid & 0xffff;
    m.mode = st.st_mode & 0xffff;
    return m;
}

// The files the cases below start from, with fixed dates so that two
// directories get the same bytes.
void lay_out_files(const std::string &dir)
{
    write_file(dir + "/x.o", "x data\n");
    write_file(dir + "/z.o", "zz\n");
    set_mtime(dir + "/x.o", 1700000000);
    set_mtime(dir + "/z.o", 1700000100);
    write_file(dir + "/lib.a", archive_bytes({{"x.o", "old x\n"}, {"z.o", "old z\n"}}));
}

}  // namespace

// A program started with a standard descriptor closed must not open the
// archive (or a spool, or an extracted file) as that descriptor and then
// write its messages into it: every run leaves exactly the files that the
// same run with all three open leaves. Output that had nowhere to go still
// fails the run.
namespace {

// A row: the descriptors closed, the command, and how it ends.
struct ClosedCase : Labelled {
    std::vector<int> closed;
    std::vector<std::string> args;
    int status;
    std::string err;  // what reaches standard error when it is open
    std::string out;
};

const std::string LOST = "ar: stdout: Bad file descriptor\n";

class ClosedDescriptors : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedDescriptors, FilesAreThoseOfAnOrdinaryRun)
{
    const ClosedCase &c = GetParam();
    TempDir closed_dir, open_dir;
    lay_out_files(closed_dir.path());
    lay_out_files(open_dir.path());
    RunOptions o;
    o.closed = c.closed;
    RunResult r = ar_at(closed_dir.path(), c.args, o).r;
    RunResult ordinary = ar_at(open_dir.path(), c.args).r;
    EXPECT_EQ(r.status, c.status) << describe(c.args, r);
    EXPECT_EQ(r.signal, 0);
    bool err_closed = std::find(c.closed.begin(), c.closed.end(), 2) != c.closed.end();
    bool out_closed = std::find(c.closed.begin(), c.closed.end(), 1) != c.closed.end();
    if (!err_closed) {
        EXPECT_EQ(r.err, c.err) << describe(c.args, r);
    }
    if (!out_closed) {
        EXPECT_EQ(r.out, c.out) << describe(c.args, r);
    }
    EXPECT_EQ(tree(closed_dir.path()), tree(open_dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    ClosedStandardDescriptors, ClosedDescriptors,
    ::testing::Values(
        ClosedCase{"QuickCreateWithoutStderr", {2}, {"-qS", "new.a", "x.o"}, 0, "", ""},
        ClosedCase{"QuickCreateVerboseWithoutStderr", {2}, {"-qvS", "new.a", "x.o", "z.o"}, 0, "",
                   "q - x.o\nq - z.o\n"},
        ClosedCase{"ReplaceByAMissingFileWithoutStderr", {2}, {"-rS", "lib.a", "nothere.o"}, 1, "",
                   ""},
        ClosedCase{"ReplaceCreateWithoutStderr", {2}, {"-rS", "new.a", "x.o", "z.o"}, 0, "", ""},
        ClosedCase{"DeleteAMissingMemberWithoutStderr", {2},
                   {"-dS", "lib.a", "z.o", "nothere.o"}, 1, "", ""},
        ClosedCase{"ExtractWithoutStderr", {2}, {"-x", "lib.a"}, 0, "", ""},
        ClosedCase{"DeleteVerboseWithoutStdout", {1}, {"-dvS", "lib.a", "z.o"}, 1, LOST, ""},
        ClosedCase{"DeleteWithoutStdout", {1}, {"-dS", "lib.a", "z.o"}, 0, "", ""},
        ClosedCase{"ReplaceVerboseWithoutStdout", {1}, {"-rvS", "lib.a", "x.o"}, 1, LOST, ""},
        ClosedCase{"ListWithoutStdout", {1}, {"-t", "lib.a"}, 1, LOST, ""},
        ClosedCase{"PrintWithoutStdout", {1}, {"-p", "lib.a"}, 1, LOST, ""},
        ClosedCase{"ExtractVerboseWithoutStdout", {1}, {"-xv", "lib.a"}, 1, LOST, ""},
        ClosedCase{"ReplaceVerboseByAMissingFileWithoutStdin", {0},
                   {"-rvS", "lib.a", "x.o", "nothere.o"}, 1,
                   "ar: nothere.o: No such file or directory\n", "r - x.o\na - nothere.o\n"},
        ClosedCase{"MoveWithoutStdin", {0}, {"-mS", "lib.a", "x.o"}, 0, "", ""},
        ClosedCase{"QuickCreateWithoutStdinAndStderr", {0, 2}, {"-qcS", "new.a", "z.o"}, 0, "",
                   ""},
        ClosedCase{"ReplaceWithoutAnyOfThem", {0, 1, 2}, {"-rcS", "lib.a", "x.o", "z.o"}, 0, "",
                   ""}),
    ByLabel());

}  // namespace

TEST(ClosedStandardDescriptors, AssemblerDriverStillHandsOff)
{
    TempDir dir;
    install_standin(dir.path(), "toolchain/i686-keltra-osmira10/lib/as/ppc/as");
    std::vector<std::string> argv = {TEST_AS, "-arch", "ppc", "-o", "x.o", "x.s"};
    RunOptions o;
    o.cwd = dir.path();
    o.closed = {0, 1, 2};
    o.env = {"STANDIN_LOG=" + (dir / "log")};
    RunResult r = run(argv, o);
    EXPECT_EQ(r.status, 0) << describe(argv, r);
    EXPECT_EQ(read_file(dir / "log"),
              "./toolchain/i686-keltra-osmira10/lib/as/ppc/as\n-arch\nppc\n-o\nx.o\nx.s\n--\n");
}

// A member whose file would be the archive itself, under its own name, a
// hard link or a symbolic link, is never written: writing it would empty
// the archive before its first byte was read back.
namespace {

// A row: the member's name in the archive, and how that name leads to lib.a.
struct OverTheArchiveCase : Labelled {
    const char *member;
};

class NameOfTheArchive : public ::testing::TestWithParam<OverTheArchiveCase> {};

TEST_P(NameOfTheArchive, IsRefusedWhateverNameLeadsThere)
{
    const OverTheArchiveCase &c = GetParam();
    TempDir dir;
    const std::string archive =
        archive_bytes({{"x.o", "x data\n"}, {c.member, "a copy\n"}, {"y.o", "y data!\n"}});
    write_file(dir / "lib.a", archive);
    if (std::string(c.member) == "alias.a") {
        ASSERT_EQ(link((dir / "lib.a").c_str(), (dir / "alias.a").c_str()), 0);
    }
    if (std::string(c.member) == "link.a") {
        ASSERT_EQ(symlink("lib.a", (dir / "link.a").c_str()), 0);
    }
    RunResult r = ar_at(dir.path(), {"-xv", "lib.a"}).r;
    EXPECT_EQ(r.status, 1) << describe({"-xv", "lib.a"}, r);
    EXPECT_EQ(r.err,
              std::string("ar: ") + c.member + ": would overwrite the archive, not extracted\n");
    EXPECT_EQ(r.out, "x - x.o\nx - y.o\n");
    EXPECT_EQ(read_file(dir / "lib.a"), archive);
    EXPECT_EQ(read_file(dir / "x.o"), "x data\n");
    EXPECT_EQ(read_file(dir / "y.o"), "y data!\n");
}

INSTANTIATE_TEST_SUITE_P(ExtractionOverTheArchive, NameOfTheArchive,
                         ::testing::Values(OverTheArchiveCase{"TheArchivesOwnName", "lib.a"},
                                           OverTheArchiveCase{"AHardLink", "alias.a"},
                                           OverTheArchiveCase{"ASymbolicLink", "link.a"}),
                         ByLabel());

}  // namespace

// The archive that `ar -r lib.a *` makes holds a copy of itself.
TEST(ExtractionOverTheArchive, ArchiveHoldingItselfSurvivesExtraction)
{
    TempDir dir;
    write_file(dir / "x.o", "x data\n");
    write_file(dir / "y.o", "y data\n");
    ASSERT_EQ(ar_at(dir.path(), {"-qcS", "lib.a", "x.o"}).r.status, 0);
    ASSERT_EQ(ar_at(dir.path(), {"-qS", "lib.a", "lib.a", "y.o"}).r.status, 0);
    const std::string before = read_file(dir / "lib.a");
    ASSERT_EQ(unlink((dir / "x.o").c_str()), 0);
    ASSERT_EQ(unlink((dir / "y.o").c_str()), 0);
    RunResult r = ar_at(dir.path(), {"-x", "lib.a"}).r;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ar: lib.a: would overwrite the archive, not extracted\n");
    EXPECT_EQ(read_file(dir / "lib.a"), before);
    EXPECT_EQ(read_file(dir / "x.o"), "x data\n");
    EXPECT_EQ(read_file(dir / "y.o"), "y data\n");
}

// Under a file-size limit, with SIGXFSZ at its default as a shell leaves it,
// a write past the limit fails the run with EFBIG and the archive is left as
// it was: a quick append is cut back, a rewrite is refused before it starts
// or undone.
namespace {

constexpr rlim_t LIMIT = 50 * 1024;

// A row: the command, lib.a before ("" for none), how the run ends, and
// lib.a after ("+a.o" at its end appends a.o's member).
struct LimitCase : Labelled {
    std::vector<std::string> args;
    std::string archive;
    int status;
    std::string err;
    std::string after;
};

std::vector<LimitCase> limit_cases()
{
    const std::string small_archive = archive_bytes({{"a.o", "A\n"}, {"b.o", "B\n"}});
    // Archives above the limit: 30 KiB, 40 KiB and 25,000 bytes of members.
    const Member first{"first.o", std::string(30 * 1024, 'f')};
    const Member rest{"rest.o", std::string(40 * 1024, 'r')};
    const Member last{"last.o", std::string(25000, 'l')};
    const std::string two = archive_bytes({first, rest});
    const std::string three = archive_bytes({first, rest, last});
    const std::string too_large = "ar: lib.a: File too large\n";
    return {
        {"QuickAppend", {"-qS", "lib.a", "big.o"}, small_archive, 1, too_large, small_archive},
        {"QuickAppendBehindASmallMember", {"-qS", "lib.a", "a.o", "big.o"}, small_archive, 1,
         too_large, small_archive + "+a.o"},
        {"QuickCreate", {"-qcS", "lib.a", "big.o"}, "", 1, too_large, MAGIC},
        {"ReplaceCreate", {"-rcS", "lib.a", "big.o"}, "", 1, too_large, MAGIC},
        {"Replace", {"-rS", "lib.a", "big.o"}, small_archive, 1,
         "ar: temporary file: File too large\n", small_archive},
        // Rewrites that would write past the limit are refused before they
        // start: moving a member to the end, and deleting one whose
        // successor then ends past the limit.
        {"MoveToTheEnd", {"-mS", "lib.a", "first.o"}, two, 1, too_large, two},
        {"DeleteBeforeAMemberPastTheLimit", {"-dS", "lib.a", "rest.o"}, three, 1, too_large,
         three},
        // Those whose writes all lie below it go ahead, whatever the
        // archive's length.
        {"DeleteTheFirst", {"-dS", "lib.a", "first.o"}, two, 0, "", archive_bytes({rest})},
        {"DeleteTheLast", {"-dS", "lib.a", "last.o"}, three, 0, "", two},
    };
}

class OverTheLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(OverTheLimit, FailsTheRunAndKeepsTheArchive)
{
    const LimitCase &c = GetParam();
    const std::string big(80 * 1024, 'b');
    TempDir dir;
    make_dirs(dir / "spool");
    write_file(dir / "big.o", big);
    write_file(dir / "a.o", "a\n");
    set_mtime(dir / "a.o", 1700000000);
    if (!c.archive.empty())
        write_file(dir / "lib.a", c.archive);
    std::string after = c.after;
    if (after.size() > 4 && after.compare(after.size() - 4, 4, "+a.o") == 0)
        after = after.substr(0, after.size() - 4) +
                member_bytes(file_member(dir / "a.o", "a.o", "a\n"));
    RunOptions o;
    o.fsize_limit = LIMIT;
    o.env = {"TMPDIR=" + (dir / "spool")};
    RunResult r = ar_at(dir.path(), c.args, o).r;
    EXPECT_EQ(r.signal, 0) << describe(c.args, r);
    EXPECT_EQ(r.status, c.status) << describe(c.args, r);
    EXPECT_EQ(r.err, c.err) << describe(c.args, r);
    std::string now = file_exists(dir / "lib.a") ? read_file(dir / "lib.a") : "(none)";
    if (after.size() < 400 && now.size() < 400) {
        EXPECT_EQ(now, after) << hex(now);
    } else {
        EXPECT_TRUE(now == after) << "lib.a is " << now.size() << " bytes, expected "
                                  << after.size();
    }
    EXPECT_EQ(list_dir(dir / "spool"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(FileSizeLimit, OverTheLimit, ::testing::ValuesIn(limit_cases()),
                         ByLabel());

}  // namespace

// The program ignores SIGXFSZ only for itself: ranlib gets it as the
// program was given it.
TEST(FileSizeLimit, RanlibGetsTheSignalAsInherited)
{
    TempDir dir;
    install_standin(dir.path(), ranlib_relative_path());
    write_file(dir / "a.o", "a\n");
    RunOptions o;
    o.fsize_limit = 1 << 20;
    o.env = {"STANDIN_XFSZ_LOG=" + (dir / "xfsz")};
    RunResult r = ar_at(dir.path(), {"-qc", "lib.a", "a.o"}, o).r;
    EXPECT_EQ(r.status, 0) << describe({"-qc"}, r);
    EXPECT_EQ(read_file(dir / "xfsz"), "default\n");
}

// Every signal that can be held waits while the archive is not whole. The
// signal is sent by strace at the Nth call of each kind that a rewrite
// makes, for every N; each run must end with the old archive or the new one,
// and at least one run must have gone on with the signal pending through
// later calls of the rewrite before it ended by it.
TEST(SignalsDuringARewrite, WaitUntilTheArchiveIsWhole)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const std::string a(300 * 1024 + 1, 'a'), b(200 * 1024, 'b'), c(250 * 1024 + 3, 'c');
    const std::string before = archive_bytes({{"a.o", a}, {"b.o", b}, {"c.o", c}});
    const std::string after = archive_bytes({{"b.o", b}, {"c.o", c}});
    const std::vector<std::string> signals = {"SIGUSR1", "SIGUSR2", "SIGALRM", "SIGPIPE",
                                              "SIGXCPU", "SIGVTALRM", "SIGPROF", "SIGINT",
                                              "SIGTERM", "SIGHUP",  "SIGQUIT"};
    const std::vector<std::string> calls = {"copy_file_range", "pwrite64", TRUNCATE_CALL,
                                            "fallocate"};
    const std::string traced =
        std::string("copy_file_range,pwrite64,pread64,fallocate,") + TRUNCATE_CALL;
    for (const std::string &sig : signals) {
        SCOPED_TRACE(sig);
        int held_through = 0;
        for (const std::string &call : calls) {
            for (int n = 1;; ++n) {
                SCOPED_TRACE(call + " #" + std::to_string(n));
                TempDir dir;
                make_dirs(dir / "spool");
                write_file(dir / "lib.a", before);
                RunOptions o;
                o.env = {"TMPDIR=" + (dir / "spool")};
                Ran ran = traced_ar(Strace().quiet(1).log(dir / "log").trace(traced).inject(
                                        call + ":signal=" + sig + ":when=" + std::to_string(n)),
                                    dir, {"-dS", "lib.a", "a.o"}, o);
                const RunResult &r = ran.r;
                std::string log = read_file(dir / "log");
                std::vector<std::string> lines = split_lines(log);
                // The Nth call of its kind is where the signal was sent.
                size_t injected = lines.size();
                for (size_t i = 0, seen = 0; i < lines.size() && injected == lines.size(); ++i)
                    if (lines[i].compare(0, call.size() + 1, call + "(") == 0 &&
                        ++seen == static_cast<size_t>(n))
                        injected = i;
                std::string now = read_file(dir / "lib.a");
                EXPECT_TRUE(now == before || now == after)
                    << "lib.a damaged: " << now.size() << " bytes\n" << log;
                EXPECT_EQ(list_dir(dir / "spool"), std::vector<std::string>{});
                if (injected == lines.size()) {
                    EXPECT_EQ(r.status, 0) << ran.text() << log;
                    EXPECT_EQ(now, after);
                    break;
                }
                EXPECT_NE(r.signal, 0) << ran.text() << log;
                // Calls of the rewrite between the injection and the signal's
                // arrival: it waited.
                bool later_call = false;
                for (size_t i = injected + 1; i < lines.size(); ++i) {
                    if (lines[i].compare(0, 4, "--- ") == 0)
                        break;
                    later_call = later_call || lines[i].find('(') != std::string::npos;
                }
                if (r.signal != 0 && now == after && later_call)
                    ++held_through;
                ASSERT_LT(n, 64) << "the sweep does not end";
            }
        }
        EXPECT_GT(held_through, 0) << "no run was ended by the signal part-way through";
    }
}

namespace {

// Starts ar with the arguments in dir, with default signal dispositions.
pid_t start_ar(const std::string &dir, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {TEST_AR};
    argv.insert(argv.end(), args.begin(), args.end());
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char *> cargv;
        for (const std::string &a : argv)
            cargv.push_back(const_cast<char *>(a.c_str()));
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

// A FIFO as a file operand: opening it waits for a writer, for ever if none
// comes. The wait must never happen with signals held, so an interrupt ends
// the run at once and the archive is as it was.
namespace {

struct FifoCase : Labelled {
    std::vector<std::string> args;
    bool existing;
};

class FifoOperand : public ::testing::TestWithParam<FifoCase> {};

TEST_P(FifoOperand, InterruptEndsTheRunWithTheArchiveUnchanged)
{
    const FifoCase &c = GetParam();
    const std::string lib = archive_bytes({{"a.o", "A\n"}});
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    if (c.existing)
        write_file(dir / "lib.a", lib);
    pid_t pid = start_ar(dir.path(), c.args);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until([&] { return waiting_for_fifo_partner(pid); }))
        << "ar never waited on the FIFO";
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_TRUE(ended_within(pid, 20, &status)) << "an interrupt did not end the run";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    // A new archive is named only once it is complete: there is none,
    // and no journal either.
    if (c.existing) {
        EXPECT_EQ(read_file(dir / c.args[1]), lib);
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"fifo", "lib.a"}));
    } else {
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"fifo"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    BlockingOperand, FifoOperand,
    ::testing::Values(FifoCase{"ReplaceIntoANewArchive", {"-rcS", "new.a", "fifo"}, false},
                      FifoCase{"QuickAppendToANewArchive", {"-qcS", "new.a", "fifo"}, false},
                      FifoCase{"Replace", {"-rS", "lib.a", "fifo"}, true},
                      FifoCase{"QuickAppend", {"-qS", "lib.a", "fifo"}, true}),
    ByLabel());

}  // namespace

// A symbolic link whose target does not exist yet stands for an archive to
// be made there, as a missing name does; the link stays.
namespace {

struct DanglingCase : Labelled {
    std::string link;    // the link lib.a's target ("": an absolute one, to target)
    std::string target;  // where the archive must appear, under the directory
    const char *args;
};

class DanglingLink : public ::testing::TestWithParam<DanglingCase> {};

TEST_P(DanglingLink, ArchiveIsMadeAtTheTarget)
{
    const DanglingCase &c = GetParam();
    TempDir dir, plain;
    make_dirs(dir / "out");
    std::string link = c.link.empty() ? dir / c.target : c.link;
    ASSERT_EQ(symlink(link.c_str(), (dir / "lib.a").c_str()), 0);
    if (c.link == "hop.a") {
        ASSERT_EQ(symlink("out/deep.a", (dir / "hop.a").c_str()), 0);
    }
    for (const TempDir *d : {&dir, &plain}) {
        write_file(*d / "x.o", "x data\n");
        set_mtime(*d / "x.o", 1700000000);
    }
    RunResult r = ar_at(dir.path(), {c.args, "lib.a", "x.o"}).r;
    RunResult ordinary = ar_at(plain.path(), {c.args, "lib.a", "x.o"}).r;
    EXPECT_EQ(r.status, 0) << describe({c.args}, r);
    EXPECT_EQ(ordinary.status, 0) << describe({c.args}, ordinary);
    // As for a missing name: "creating" unless -c, and the one member.
    bool quiet = std::string(c.args).find('c') != std::string::npos;
    EXPECT_EQ(r.err, quiet ? "" : "ar: creating archive lib.a\n");
    EXPECT_EQ(r.err, ordinary.err);
    struct stat st;
    ASSERT_EQ(stat((dir / "x.o").c_str(), &st), 0);
    Member x = {"x.o", "x data\n", 1700000000, st.st_uid & 0xffff, st.st_gid & 0xffff,
                st.st_mode & 0xffff};
    EXPECT_EQ(hex(read_file(dir / c.target)), hex(archive_bytes({x})));
    EXPECT_EQ(read_file(dir / c.target), read_file(plain / "lib.a"));
    char target[4096];
    ssize_t n = readlink((dir / "lib.a").c_str(), target, sizeof target);
    EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), link);
    // The next run finds it through the link.
    RunResult t = ar_at(dir.path(), {"-t", "lib.a"}).r;
    EXPECT_EQ(t.out, "x.o\n");
}

INSTANTIATE_TEST_SUITE_P(
    DanglingLinkAsArchive, DanglingLink,
    ::testing::Values(DanglingCase{"RelativeLinkQuickAppend", "out/lib.a", "out/lib.a", "-qcS"},
                      DanglingCase{"RelativeLinkReplace", "out/lib.a", "out/lib.a", "-rS"},
                      DanglingCase{"LinkToALink", "hop.a", "out/deep.a", "-qS"},
                      DanglingCase{"AbsoluteLink", "", "out/abs.a", "-rcS"}),
    ByLabel());

}  // namespace

TEST(DanglingLinkAsArchive, LinkIntoAMissingDirectoryFailsAndLeavesNothing)
{
    TempDir dir;
    ASSERT_EQ(symlink("nodir/lib.a", (dir / "lib.a").c_str()), 0);
    write_file(dir / "x.o", "x data\n");
    for (const char *op : {"-qS", "-rcS"}) {
        SCOPED_TRACE(op);
        RunResult r = ar_at(dir.path(), {op, "lib.a", "x.o"}).r;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ar: lib.a: No such file or directory\n");
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"lib.a", "x.o"}));
    }
}

// Another writer may leave the last member of odd size without its pad
// byte; readers accept that, and quick append puts the pad byte in first so
// that its header starts at an even offset. An even archive gets no byte
// more.
TEST(QuickAppend, HeaderStartsAtAnEvenOffsetBehindAnOddArchive)
{
    const std::string even = archive_bytes({{"a.o", "odd"}});
    const std::string odd = even.substr(0, even.size() - 1);
    ASSERT_EQ(odd.size() % 2, 1u);
    const Member x{"x.o", "x data\n", 1700000000};
    for (const std::string &start : {odd, even}) {
        SCOPED_TRACE(start.size());
        TempDir dir;
        write_file(dir / "lib.a", start);
        write_file(dir / "x.o", x.data);
        set_mtime(dir / "x.o", x.date);
        RunResult t0 = ar_at(dir.path(), {"-t", "lib.a"}).r;
        EXPECT_EQ(t0.out, "a.o\n");
        RunResult r = ar_at(dir.path(), {"-qS", "lib.a", "x.o"}).r;
        EXPECT_EQ(r.status, 0) << describe({"-qS"}, r);
        struct stat st;
        ASSERT_EQ(stat((dir / "x.o").c_str(), &st), 0);
        Member m = x;
        m.uid = st.st_uid & 0xffff;
        m.gid = st.st_gid & 0xffff;
        m.mode = st.st_mode & 0xffff;
        EXPECT_EQ(hex(read_file(dir / "lib.a")), hex(even + member_bytes(m)));
        RunResult t = ar_at(dir.path(), {"-t", "lib.a"}).r;
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.out, "a.o\nx.o\n");
    }
}
