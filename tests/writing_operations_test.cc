// Black-box tests of the operations that write an archive: quick append
// (-q), replace (-r), delete (-d) and move (-m). The tool runs in a fresh
// directory with the ranlib stand-in installed; every expected archive is
// built byte by byte with the fixture. Input files get a fixed mtime, and
// their ids and mode are taken from stat, since those go into the header.
//
// Fault cases provoke real failures: RLIMIT_FSIZE with SIGXFSZ ignored, a
// directory where a file is expected, a sparse file beyond the size field,
// and, where strace is usable, injected system call results.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

// What the ranlib stand-in logs after a successful writing operation.
const std::string RANLIB_QUICK_LOG =
    std::string(TEST_TOOLCHAIN_PREFIX) + "/bin/i686-keltra-osmira10-ranlib\n-q\nlib.a\n--\n";

std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "bytes differ\nactual (" << actual.size()
                                         << " bytes):\n" << hex(actual) << "expected ("
                                         << expected.size() << " bytes):\n" << hex(expected);
}

// The data a test file of a given name holds: distinct for every name, and
// of odd length for some, so that pad bytes are exercised.
std::string data_for(const std::string &name, const std::string &tag)
{
    return tag + " data of " + name + "\n";
}

// A member as another tool or an earlier run left it in the archive.
Member old_member(const std::string &name)
{
    Member m;
    m.name = name;
    m.data = data_for(name, "old");
    return m;
}

class WriteTest : public ::testing::Test {
protected:
    void SetUp() override { install_standin(dir.path(), ranlib_relative_path()); }

    // Spool files are made in the test directory and must vanish with the
    // run, whatever its outcome.
    void TearDown() override
    {
        DIR *d = opendir(dir.path().c_str());
        ASSERT_NE(d, nullptr);
        while (struct dirent *e = readdir(d))
            EXPECT_NE(std::string(e->d_name).compare(0, 3, "ar."), 0)
                << "spool file left behind: " << e->d_name;
        closedir(d);
    }

    // Runs ar with args in the test directory; spool files stay in it too.
    RunResult ar(const std::vector<std::string> &args, RunOptions options = {})
    {
        std::vector<std::string> argv = {TEST_AR};
        argv.insert(argv.end(), args.begin(), args.end());
        return launch(argv, options);
    }

    // Runs ar with standard error joined to standard output, so that the
    // order of progress lines and warnings can be seen.
    RunResult ar_joined(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", TEST_AR};
        argv.insert(argv.end(), args.begin(), args.end());
        return launch(argv, {});
    }

    RunResult launch(const std::vector<std::string> &argv, RunOptions options)
    {
        options.cwd = dir.path();
        options.env.push_back("STANDIN_LOG=" + log_path());
        options.env.push_back("TMPDIR=" + dir.path());
        last_argv = argv;
        return run(argv, options);
    }

    // Checks the exit status and both streams exactly.
    ::testing::AssertionResult ended(const RunResult &r, int status, const std::string &out,
                                     const std::string &err)
    {
        if (r.status == status && r.signal == 0 && r.out == out && r.err == err)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "expected status " << status << "\nexpected stdout:\n" << out
               << "\nexpected stderr:\n" << err << "\n" << describe(last_argv, r);
    }

    // Writes an input file and returns the member the tool must make of it.
    Member input(const std::string &path, const std::string &data, long mtime = 1600000000)
    {
        if (path.find('/') != std::string::npos)
            make_dirs(dir / path.substr(0, path.rfind('/')));
        write_file(dir / path, data);
        set_mtime(dir / path, mtime);
        return member_of(path);
    }

    Member member_of(const std::string &path)
    {
        struct stat st;
        EXPECT_EQ(stat((dir / path).c_str(), &st), 0) << path;
        Member m;
        size_t slash = path.rfind('/');
        m.name = slash == std::string::npos ? path : path.substr(slash + 1);
        m.data = read_file(dir / path);
        m.date = static_cast<long>(st.st_mtime);
        m.uid = st.st_uid & 0xffff;
        m.gid = st.st_gid & 0xffff;
        m.mode = st.st_mode & 0xffff;
        return m;
    }

    // Makes a sparse file of the given size.
    void sparse(const std::string &path, off_t size)
    {
        int fd = open((dir / path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(ftruncate(fd, size), 0) << strerror(errno);
        close(fd);
    }

    void put_archive(const std::vector<Member> &members)
    {
        write_file(dir / "lib.a", archive_bytes(members));
    }

    std::string archive() { return read_file(dir / "lib.a"); }

    std::string log_path() { return dir / "ranlib.log"; }

    std::string ranlib_log() { return file_exists(log_path()) ? read_file(log_path()) : ""; }

    TempDir dir;
    std::vector<std::string> last_argv;
};

class ArWriteQuick : public WriteTest {};
class ArWriteReplace : public WriteTest {};
class ArWriteDelete : public WriteTest {};
class ArWriteRanlib : public WriteTest {};
class ArWriteLock : public WriteTest {};
class ArWriteRefused : public WriteTest {};

// ---------------------------------------------------------------- -q

TEST_F(ArWriteQuick, MissingArchiveIsCreatedWithMembersInOperandOrder)
{
    Member b = input("b.o", "bee");  // odd: a pad byte follows
    Member a = input("sub/a.o", "ay!!", 1600000001);
    RunResult r = ar({"-qv", "lib.a", "b.o", "sub/a.o"});
    EXPECT_TRUE(ended(r, 0, "q - b.o\nq - sub/a.o\n", "ar: creating archive lib.a\n"));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({b, a})));
    EXPECT_EQ(ranlib_log(), RANLIB_QUICK_LOG);
}

TEST_F(ArWriteQuick, QuietCreationWritesNoMessage)
{
    Member a = input("a.o", "ay");
    RunResult r = ar({"-qc", "lib.a", "a.o"});
    EXPECT_TRUE(ended(r, 0, "", ""));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({a})));
}

TEST_F(ArWriteQuick, NameAlreadyInArchiveIsAppendedAgain)
{
    Member old = old_member("a.o");
    put_archive({old});
    Member a = input("a.o", "new a\n");
    RunResult r = ar({"-q", "lib.a", "a.o", "a.o"});
    EXPECT_TRUE(ended(r, 0, "", ""));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({old, a, a})));
    EXPECT_EQ(ranlib_log(), RANLIB_QUICK_LOG);
}

TEST_F(ArWriteQuick, LongAndSpacedNamesGetANameArea)
{
    Member l = input("abcdefghijklmnopq.o", "long name");
    Member s = input("a b.o", "spaced");
    RunResult r = ar({"-qc", "lib.a", "abcdefghijklmnopq.o", "a b.o"});
    EXPECT_TRUE(ended(r, 0, "", ""));
    std::string bytes = archive();
    EXPECT_TRUE(same_bytes(bytes, archive_bytes({l, s})));
    EXPECT_EQ(bytes.substr(8, 16), field("#1/20", 16));
}

// Fresh members are gathered into large writes: members of odd and even
// sizes, long names, an empty one, one larger than the gathering buffer
// (256 KiB) and more members than one gathered write records (1024), into a
// new archive and behind an old one.
TEST_F(ArWriteQuick, GatheredMembersComeOutByteForByte)
{
    std::vector<std::string> names = {"a.o", "long_member_name_one.o", "empty.o", "big.o", "b.o"};
    std::vector<Member> fresh = {input("a.o", "ay"),
                                 input("long_member_name_one.o", filler(4097, 1)),
                                 input("empty.o", ""), input("big.o", filler((3 << 20) + 5, 2)),
                                 input("b.o", filler(65536, 3))};
    for (int i = 0; i < 1100; ++i) {
        names.push_back("s" + std::to_string(i) + ".o");
        fresh.push_back(input(names.back(), filler(static_cast<size_t>(i % 5), 4 + i)));
    }
    Member x = old_member("x.o");
    for (const char *flags : {"-qc", "-rc", "-q"}) {
        SCOPED_TRACE(flags);
        std::vector<Member> expected = fresh;
        if (flags[2] == 'c') {
            unlink((dir / "lib.a").c_str());
        } else {
            put_archive({x});
            expected.insert(expected.begin(), x);
        }
        std::vector<std::string> args = {flags, "lib.a"};
        args.insert(args.end(), names.begin(), names.end());
        RunResult r = ar(args);
        EXPECT_TRUE(ended(r, 0, "", ""));
        EXPECT_TRUE(same_bytes(archive(), archive_bytes(expected)));
    }
}

// A file-size limit inside the data of a member larger than the gathering
// buffer, past its first full write: the members before it stay, in an old
// archive or a new one, and the one cut short goes.
TEST_F(ArWriteQuick, LimitInsideMemberLargerThanTheBufferKeepsThoseBefore)
{
    Member x = old_member("x.o");
    Member a = input("a.o", filler(999, 5));
    input("big.o", filler((3 << 19) + 1, 6));
    input("c.o", "see");
    for (const char *flags : {"-q", "-qc"}) {
        SCOPED_TRACE(flags);
        std::vector<Member> expected = {a};
        if (flags[2] == 'c') {
            unlink((dir / "lib.a").c_str());
        } else {
            put_archive({x});
            expected.insert(expected.begin(), x);
        }
        RunOptions limit;
        limit.fsize_limit = static_cast<rlim_t>(archive_bytes(expected).size() + (5 << 18));
        RunResult r = ar({flags, "lib.a", "a.o", "big.o", "c.o"}, limit);
        EXPECT_TRUE(ended(r, 1, "", "ar: lib.a: File too large\n"));
        EXPECT_TRUE(same_bytes(archive(), archive_bytes(expected)));
    }
}

TEST_F(ArWriteQuick, UnreadableOperandIsSkippedWithWarning)
{
    Member a = input("a.o", "ay");
    Member b = input("b.o", "bee");
    RunResult r = ar({"-qcv", "lib.a", "a.o", "gone.o", "b.o"});
    EXPECT_TRUE(ended(r, 1, "q - a.o\nq - b.o\n", "ar: gone.o: No such file or directory\n"));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({a, b})));
    EXPECT_EQ(ranlib_log(), "");
}

struct DirectoryCase : Labelled {
    const char *operand;
};

class ArWriteDirectory : public WriteTest, public ::testing::WithParamInterface<DirectoryCase> {};

// A directory is refused like a file that cannot be opened.
TEST_P(ArWriteDirectory, QuickAppendSkipsIt)
{
    make_dirs(dir / "sub");
    Member old = old_member("x.o");
    put_archive({old});
    Member a = input("a.o", "ay");
    RunResult r = ar({"-qv", "lib.a", "a.o", GetParam().operand, "a.o"});
    EXPECT_TRUE(ended(r, 1, "q - a.o\nq - a.o\n",
                      std::string("ar: ") + GetParam().operand + ": Is a directory\n"));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({old, a, a})));
    EXPECT_EQ(ranlib_log(), "");
}

TEST_P(ArWriteDirectory, ReplaceKeepsTheMemberOfThatName)
{
    make_dirs(dir / "sub");
    Member x = old_member("x.o");
    Member sub = old_member("sub");
    put_archive({x, sub});
    Member n = input("n.o", "new\n");
    RunResult r = ar({"-rv", "lib.a", GetParam().operand, "n.o"});
    // "sub/" names no member (its name is empty), so it is one to add.
    std::string added = std::string(GetParam().operand) == "sub/" ? "a - sub/\n" : "";
    EXPECT_TRUE(ended(r, 1, added + "a - n.o\n",
                      std::string("ar: ") + GetParam().operand + ": Is a directory\n"));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({x, sub, n})));
    EXPECT_EQ(ranlib_log(), "");
}

INSTANTIATE_TEST_SUITE_P(, ArWriteDirectory,
                         ::testing::Values(DirectoryCase{"Plain", "sub"},
                                           DirectoryCase{"TrailingSlash", "sub/"}),
                         ByLabel());

// ---------------------------------------------------------------- -r

struct ReplaceOrderCase : Labelled {
    std::string options;   // option word and position operand
    std::string operands;  // files, each holding new data
    std::string order;     // member names of the resulting archive
    std::string out;
};

class ArWriteReplaceOrder : public WriteTest,
                            public ::testing::WithParamInterface<ReplaceOrderCase> {};

// Archive a.o p.o c.o; each operand names a file in the directory. An operand
// that names a member replaces it in place, the others are added next to the
// position or at the end.
TEST_P(ArWriteReplaceOrder, MembersLandInTheirPlaces)
{
    const ReplaceOrderCase &c = GetParam();
    std::map<std::string, Member> by_name;
    std::vector<Member> before;
    for (const std::string &name : words("a.o p.o c.o")) {
        by_name[name] = old_member(name);
        before.push_back(by_name[name]);
    }
    put_archive(before);
    long mtime = 1600000000;
    for (const std::string &op : words(c.operands)) {
        Member m = input(op, data_for(op, "fresh"), mtime++);
        by_name[m.name] = m;
    }
    std::vector<std::string> args = words(c.options);
    args.push_back("lib.a");
    for (const std::string &op : words(c.operands))
        args.push_back(op);
    RunResult r = ar(args);
    EXPECT_TRUE(ended(r, 0, c.out, ""));
    std::vector<Member> expected;
    for (const std::string &name : words(c.order))
        expected.push_back(by_name.at(name));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes(expected)));
    EXPECT_EQ(ranlib_log(), RANLIB_QUICK_LOG);
}

INSTANTIATE_TEST_SUITE_P(
    , ArWriteReplaceOrder,
    ::testing::Values(
        ReplaceOrderCase{"NoPositionAddsAtEnd", "-rv", "n.o", "a.o p.o c.o n.o", "a - n.o\n"},
        ReplaceOrderCase{"BeforePosition", "-rbv p.o", "n.o", "a.o n.o p.o c.o", "a - n.o\n"},
        ReplaceOrderCase{"InsertIsBefore", "-riv p.o", "n.o", "a.o n.o p.o c.o", "a - n.o\n"},
        ReplaceOrderCase{"AfterPosition", "-rav p.o", "n.o", "a.o p.o n.o c.o", "a - n.o\n"},
        ReplaceOrderCase{"BeforeFirstMember", "-rbv a.o", "n.o", "n.o a.o p.o c.o", "a - n.o\n"},
        ReplaceOrderCase{"AfterLastMember", "-rav c.o", "n.o", "a.o p.o c.o n.o", "a - n.o\n"},
        ReplaceOrderCase{"PositionNamedByPath", "-rav lib/p.o", "n.o", "a.o p.o n.o c.o",
                         "a - n.o\n"},
        ReplaceOrderCase{"AddedKeepOperandOrder", "-rbv p.o", "n.o m.o", "a.o n.o m.o p.o c.o",
                         "a - n.o\na - m.o\n"},
        ReplaceOrderCase{"ReplacedStaysBehindPosition", "-rbv p.o", "c.o n.o",
                         "a.o n.o p.o c.o", "r - c.o\na - n.o\n"},
        ReplaceOrderCase{"ReplacedStaysBeforeAfterPosition", "-rav p.o", "a.o n.o",
                         "a.o p.o n.o c.o", "r - a.o\na - n.o\n"},
        ReplaceOrderCase{"AllReplacedInPlace", "-rv", "c.o a.o p.o", "a.o p.o c.o",
                         "r - a.o\nr - p.o\nr - c.o\n"},
        ReplaceOrderCase{"QuietWithoutVerbose", "-r", "p.o n.o", "a.o p.o c.o n.o", ""},
        // The first p.o replaces the member, the second is added.
        ReplaceOrderCase{"SameOperandTwice", "-rv", "p.o p.o", "a.o p.o c.o p.o",
                         "r - p.o\na - p.o\n"}),
    ByLabel());

TEST_F(ArWriteReplace, ShrinkingAndGrowingMembersResizeTheArchive)
{
    Member a = old_member("a.o");
    a.data = std::string(3000, 'a');
    Member b = old_member("b.o");
    Member c = old_member("c.o");
    put_archive({a, b, c});
    size_t old_size = archive().size();
    Member a2 = input("a.o", "short");
    RunResult r = ar({"-r", "lib.a", "a.o"});
    EXPECT_TRUE(ended(r, 0, "", ""));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({a2, b, c})));
    EXPECT_LT(archive().size(), old_size);

    Member c2 = input("c.o", std::string(5001, 'c'));
    r = ar({"-r", "lib.a", "c.o"});
    EXPECT_TRUE(ended(r, 0, "", ""));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({a2, b, c2})));
}

// The first operand that names a member replaces it; the second of the same
// name is added as a member of its own.
TEST_F(ArWriteReplace, TwoPathsWithOneNameReplaceThenAdd)
{
    Member a = old_member("a.o");
    Member x = old_member("x.o");
    put_archive({x, a});
    Member x1 = input("dir1/x.o", "first\n");
    Member x2 = input("dir2/x.o", "second\n");
    RunResult r = ar({"-rv", "lib.a", "dir1/x.o", "dir2/x.o"});
    EXPECT_TRUE(ended(r, 0, "r - dir1/x.o\na - dir2/x.o\n", ""));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({x1, a, x2})));
}

// Under -T names compare by their first 15 characters, and the new member
// is written in the 15-character form.
TEST_F(ArWriteReplace, TruncatedNamesMatchByFifteenCharacters)
{
    Member old = old_member("abcdefghijklmno");
    Member b = old_member("b.o");
    put_archive({old, b});
    Member file = input("abcdefghijklmnopq.o", "longer name\n");
    file.truncated = true;
    RunResult r = ar({"-rvT", "lib.a", "abcdefghijklmnopq.o"});
    EXPECT_TRUE(ended(r, 0, "r - abcdefghijklmnopq.o\n",
                      "ar: warning: abcdefghijklmnopq.o truncated to abcdefghijklmno\n"));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({file, b})));
}

struct NewerCase : Labelled {
    long member_date;
    long file_time;
    bool replaced;
};
class ArWriteNewer : public WriteTest, public ::testing::WithParamInterface<NewerCase> {};

TEST_P(ArWriteNewer, OnlyAStrictlyNewerFileReplaces)
{
    Member x = old_member("x.o");
    x.date = GetParam().member_date;
    Member a = old_member("a.o");
    put_archive({x, a});
    Member file = input("x.o", "file x.o\n", GetParam().file_time);
    RunResult r = ar({"-ruv", "lib.a", "x.o"});
    EXPECT_TRUE(ended(r, 0, GetParam().replaced ? "r - x.o\n" : "", ""));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({GetParam().replaced ? file : x, a})));
    EXPECT_EQ(ranlib_log(), RANLIB_QUICK_LOG);
}

// The comparison is signed: a date before 1970 is older than any later one.
INSTANTIATE_TEST_SUITE_P(, ArWriteNewer,
                         ::testing::Values(NewerCase{"Older", 1650000000, 1649999999, false},
                                           NewerCase{"Equal", 1650000000, 1650000000, false},
                                           NewerCase{"Newer", 1650000000, 1650000001, true},
                                           NewerCase{"MemberBefore1970", -100, 50, true}),
                         ByLabel());

TEST_F(ArWriteReplace, NewerStillAddsFilesThatNameNoMember)
{
    Member x = old_member("x.o");
    put_archive({x});
    Member y = input("y.o", "why\n", 1000);
    RunResult r = ar({"-ruv", "lib.a", "y.o"});
    EXPECT_TRUE(ended(r, 0, "a - y.o\n", ""));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({x, y})));
}

// "a - " is written before the file is opened, so it comes before the
// warning; the other operands still go in and the archive is rebuilt.
TEST_F(ArWriteReplace, MissingOperandIsAnnouncedThenReported)
{
    Member a = old_member("a.o");
    put_archive({a});
    Member a2 = input("a.o", "new a\n");
    Member n = input("n.o", "new n");
    RunResult r = ar_joined({"-rv", "lib.a", "a.o", "missing.o", "n.o"});
    EXPECT_TRUE(ended(r, 1,
                      "r - a.o\na - missing.o\nar: missing.o: No such file or directory\n"
                      "a - n.o\n",
                      ""));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({a2, n})));
    EXPECT_EQ(ranlib_log(), "");
}

TEST_F(ArWriteReplace, UnreadableOperandNamingAMemberKeepsIt)
{
    Member a = old_member("a.o");
    Member b = old_member("b.o");
    put_archive({a, b});
    Member n = input("n.o", "nn");
    RunResult r = ar({"-rv", "lib.a", "a.o", "n.o"});
    EXPECT_TRUE(ended(r, 1, "a - n.o\n", "ar: a.o: No such file or directory\n"));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({a, b, n})));
}

// Progress lines that cannot be written do not stop the operation; the run
// reports standard output at its end.
TEST_F(ArWriteReplace, FullStandardOutputIsReportedAfterTheWork)
{
    put_archive({old_member("a.o")});
    Member a = input("a.o", "new a\n");
    Member n = input("n.o", "new n");
    RunOptions full;
    full.stdout_path = "/dev/full";
    RunResult r = ar({"-rv", "lib.a", "a.o", "n.o"}, full);
    EXPECT_TRUE(ended(r, 1, "", "ar: stdout: No space left on device\n"));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({a, n})));
    EXPECT_EQ(ranlib_log(), "");
}

struct MissingArchiveCase : Labelled {
    std::string options;
    std::string err;
};

class ArWriteReplaceNew : public WriteTest,
                          public ::testing::WithParamInterface<MissingArchiveCase> {};

// A new archive has no members to place anything next to: the position
// operand is not looked at, and every file is added in operand order.
TEST_P(ArWriteReplaceNew, EveryOperandIsAddedInOrder)
{
    Member b = input("b.o", "bee");
    Member a = input("a.o", "ay", 1600000005);
    std::vector<std::string> args = words(GetParam().options);
    args.insert(args.end(), {"lib.a", "b.o", "a.o"});
    RunResult r = ar(args);
    EXPECT_TRUE(ended(r, 0, "a - b.o\na - a.o\n", GetParam().err));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({b, a})));
    EXPECT_EQ(ranlib_log(), RANLIB_QUICK_LOG);
}

INSTANTIATE_TEST_SUITE_P(
    , ArWriteReplaceNew,
    ::testing::Values(MissingArchiveCase{"NoPosition", "-rv", "ar: creating archive lib.a\n"},
                      MissingArchiveCase{"Quiet", "-rcv", ""},
                      MissingArchiveCase{"BeforeMissingPosition", "-rbv nowhere.o",
                                         "ar: creating archive lib.a\n"},
                      MissingArchiveCase{"AfterOperandAsPosition", "-rav a.o",
                                         "ar: creating archive lib.a\n"}),
    ByLabel());

struct PositionMissingCase : Labelled {
    std::string options;
    std::string operands;
    std::string out;
    std::string position;
};

class ArWritePositionMissing : public WriteTest,
                               public ::testing::WithParamInterface<PositionMissingCase> {};

// A position that is not found leaves the archive byte for byte as it was;
// a member taken by an operand is never the position.
TEST_P(ArWritePositionMissing, ArchiveIsUnchanged)
{
    const PositionMissingCase &c = GetParam();
    put_archive({old_member("a.o"), old_member("p.o"), old_member("c.o")});
    std::string before = archive();
    for (const std::string &op : words(c.operands))
        input(op, data_for(op, "fresh"));
    std::vector<std::string> args = words(c.options);
    args.push_back("lib.a");
    for (const std::string &op : words(c.operands))
        args.push_back(op);
    RunResult r = ar(args);
    EXPECT_TRUE(ended(r, 1, c.out, "ar: " + c.position + ": archive member not found\n"));
    EXPECT_TRUE(same_bytes(archive(), before));
    EXPECT_EQ(ranlib_log(), "");
}

INSTANTIATE_TEST_SUITE_P(
    , ArWritePositionMissing,
    ::testing::Values(
        PositionMissingCase{"ReplaceNotAMember", "-rbv z.o", "n.o a.o", "r - a.o\n", "z.o"},
        PositionMissingCase{"ReplacePositionIsOperand", "-rbv p.o", "p.o", "r - p.o\n", "p.o"},
        PositionMissingCase{"ReplaceAfterPositionIsOperand", "-rav p.o", "n.o p.o", "r - p.o\n",
                            "p.o"},
        PositionMissingCase{"ReplaceReportsPathAsTyped", "-ra lib/z.o", "n.o", "", "lib/z.o"},
        PositionMissingCase{"MoveNotAMember", "-mbv z.o", "c.o", "m - c.o\n", "z.o"},
        PositionMissingCase{"MovePositionIsOperand", "-mav p.o", "p.o", "m - p.o\n", "p.o"},
        // Operands that name no member are not reported on this path.
        PositionMissingCase{"MoveLeftoversUnreported", "-mb z.o", "q.o", "", "z.o"}),
    ByLabel());

// ---------------------------------------------------------------- -d and -m

// What a delete or a move leaves: the members that remain, in their order.
// Each word of the archive column is a member's label: its name, then "#2"
// for a second member of that name (members of the same name differ by
// their data, which is made from the label), then "[4]" for a name written
// in the long form with a name area of four bytes. The order column names
// the members by their labels without the area.
struct OrderCase : Labelled {
    std::string options;   // option word and position operand
    std::string archive;   // member labels
    std::string operands;
    int status;
    std::string order;     // what is left
    std::string out;
    std::string err;
};

class ArWriteDeleteMove : public WriteTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ArWriteDeleteMove, LeavesTheMembersInOrder)
{
    const OrderCase &c = GetParam();
    std::map<std::string, Member> by_label;
    std::vector<Member> before;
    for (const std::string &word : words(c.archive)) {
        const std::string label = word.substr(0, word.find('['));
        Member m = old_member(label.substr(0, label.find('#')));
        m.data = data_for(label, "old");
        if (label != word)
            m.area = std::stoi(word.substr(label.size() + 1));
        by_label[label] = m;
        before.push_back(m);
    }
    put_archive(before);
    std::vector<std::string> args = words(c.options);
    args.push_back("lib.a");
    for (const std::string &op : words(c.operands))
        args.push_back(op);
    RunResult r = ar(args);
    EXPECT_TRUE(ended(r, c.status, c.out, c.err));
    std::vector<Member> expected;
    for (const std::string &label : words(c.order))
        expected.push_back(by_label.at(label));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes(expected)));
    EXPECT_EQ(ranlib_log(), c.status == 0 ? RANLIB_QUICK_LOG : "");
}

// The archive of the moves. Moved members keep their archive order; one
// long name, so a name area travels with its member.
const char MOVE_ARCHIVE[] = "a.o b.o c.o d.o[4]";

INSTANTIATE_TEST_SUITE_P(
    , ArWriteDeleteMove,
    ::testing::Values(
        OrderCase{"DeleteOne", "-dv", "a.o b.o c.o d.o", "b.o", 0, "a.o c.o d.o", "d - b.o\n",
                  ""},
        OrderCase{"DeleteOperandOrderDoesNotMatter", "-dv", "a.o b.o c.o d.o", "d.o a.o", 0,
                  "b.o c.o", "d - a.o\nd - d.o\n", ""},
        OrderCase{"DeleteEvery", "-dv", "a.o b.o c.o d.o", "c.o a.o d.o b.o", 0, "",
                  "d - a.o\nd - b.o\nd - c.o\nd - d.o\n", ""},
        OrderCase{"DeleteByPath", "-dv", "a.o b.o c.o d.o", "dir/c.o", 0, "a.o b.o d.o",
                  "d - dir/c.o\n", ""},
        OrderCase{"DeleteLeftoverReportedAfterTheRest", "-dv", "a.o b.o c.o d.o", "z.o b.o y.o",
                  1, "a.o c.o d.o", "d - b.o\n",
                  "ar: z.o: not found in archive\nar: y.o: not found in archive\n"},
        OrderCase{"DeleteNothingFoundStillRewrites", "-dv", "a.o b.o", "z.o", 1, "a.o b.o", "",
                  "ar: z.o: not found in archive\n"},
        OrderCase{"DeleteFirstOfTwoSameNames", "-dv", "x.o y.o x.o#2", "x.o", 0, "y.o x.o#2",
                  "d - x.o\n", ""},
        OrderCase{"DeleteBothOfTwoSameNames", "-dv", "x.o y.o x.o#2", "x.o x.o", 0, "y.o",
                  "d - x.o\nd - x.o\n", ""},
        OrderCase{"DeleteTableOfContentsIsAMember", "-dv", "__.SYMDEF a.o", "__.SYMDEF", 0,
                  "a.o", "d - __.SYMDEF\n", ""},
        OrderCase{"DeleteLongNamedMember", "-dv", "a.o abcdefghijklmnopq.o b.o",
                  "abcdefghijklmnopq.o", 0, "a.o b.o", "d - abcdefghijklmnopq.o\n", ""},
        OrderCase{"MoveToEndInArchiveOrder", "-mv", MOVE_ARCHIVE, "d.o b.o", 0,
                  "a.o c.o b.o d.o", "m - b.o\nm - d.o\n", ""},
        OrderCase{"MoveLastToEndChangesNothing", "-mv", MOVE_ARCHIVE, "d.o", 0,
                  "a.o b.o c.o d.o", "m - d.o\n", ""},
        OrderCase{"MoveBeforeFirst", "-mbv a.o", MOVE_ARCHIVE, "c.o", 0, "c.o a.o b.o d.o",
                  "m - c.o\n", ""},
        OrderCase{"MoveInsertBeforeFirst", "-miv a.o", MOVE_ARCHIVE, "c.o", 0,
                  "c.o a.o b.o d.o", "m - c.o\n", ""},
        OrderCase{"MoveAfterFirst", "-mav a.o", MOVE_ARCHIVE, "c.o", 0, "a.o c.o b.o d.o",
                  "m - c.o\n", ""},
        OrderCase{"MoveAfterLast", "-mav d.o", MOVE_ARCHIVE, "a.o", 0, "b.o c.o d.o a.o",
                  "m - a.o\n", ""},
        OrderCase{"MoveBeforeLastFromBothSides", "-mbv d.o", MOVE_ARCHIVE, "b.o a.o", 0,
                  "c.o a.o b.o d.o", "m - a.o\nm - b.o\n", ""},
        OrderCase{"MoveAfterPositionFromAfterIt", "-mav b.o", MOVE_ARCHIVE, "d.o c.o", 0,
                  "a.o b.o c.o d.o", "m - c.o\nm - d.o\n", ""},
        OrderCase{"MoveBeforePositionFromAfterIt", "-mbv b.o", MOVE_ARCHIVE, "d.o", 0,
                  "a.o d.o b.o c.o", "m - d.o\n", ""},
        OrderCase{"MoveOperandByPath", "-mv", MOVE_ARCHIVE, "dir/a.o", 0, "b.o c.o d.o a.o",
                  "m - dir/a.o\n", ""},
        OrderCase{"MoveLeftoverReportedAfterRebuild", "-mv", MOVE_ARCHIVE, "z.o b.o", 1,
                  "a.o c.o d.o b.o", "m - b.o\n", "ar: z.o: not found in archive\n"},
        OrderCase{"MoveNothingFoundKeepsOrder", "-mav b.o", MOVE_ARCHIVE, "z.o", 1,
                  "a.o b.o c.o d.o", "", "ar: z.o: not found in archive\n"}),
    ByLabel());

TEST_F(ArWriteDelete, DeletingEveryMemberLeavesTheMagic)
{
    put_archive({old_member("a.o")});
    RunResult r = ar({"-d", "lib.a", "a.o"});
    EXPECT_TRUE(ended(r, 0, "", ""));
    EXPECT_TRUE(same_bytes(archive(), MAGIC));
}

// A name area of another writer that is not a multiple of 4 stays exactly
// as it was, with the pad byte its odd size field asks for.
TEST_F(ArWriteDelete, OddNameAreaOfAnotherWriterIsKept)
{
    Member a = old_member("a.o");
    Member y = old_member("y.o");
    y.area = 5;
    y.data = "0123456789";
    Member b = old_member("b.o");
    put_archive({a, y, b});
    RunResult r = ar({"-d", "lib.a", "a.o"});
    EXPECT_TRUE(ended(r, 0, "", ""));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({y, b})));
    r = ar({"-m", "lib.a", "y.o"});
    EXPECT_TRUE(ended(r, 0, "", ""));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({b, y})));
}

struct NoArchiveCase : Labelled {
    std::string options;  // option word and position operand
};

class ArWriteNoArchive : public WriteTest, public ::testing::WithParamInterface<NoArchiveCase> {};

TEST_P(ArWriteNoArchive, IsFatalAndCreatesNothing)
{
    input("a.o", "ay");
    std::vector<std::string> args = words(GetParam().options);
    args.insert(args.end(), {"lib.a", "a.o"});
    RunResult r = ar(args);
    EXPECT_TRUE(ended(r, 1, "", "ar: lib.a: No such file or directory\n"));
    EXPECT_FALSE(file_exists(dir / "lib.a"));
    EXPECT_EQ(ranlib_log(), "");
}

INSTANTIATE_TEST_SUITE_P(, ArWriteNoArchive,
                         ::testing::Values(NoArchiveCase{"Delete", "-d"},
                                           NoArchiveCase{"Move", "-m"},
                                           NoArchiveCase{"MoveAfter", "-ma x.o"}),
                         ByLabel());

// ---------------------------------------------------------------- rewrites

// Data that repeats nowhere, so a member put back at a wrong offset shows.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    unsigned v = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        v = v * 1103515245u + 12345u;
        s[i] = static_cast<char>(v >> 16);
    }
    return s;
}

struct LargeCase : Labelled {
    std::string args;   // after the option word: position, archive, operands
    std::string files;  // name:size of each file operand
    std::string order;  // member names of the resulting archive
};
class ArWriteLargeMembers : public WriteTest, public ::testing::WithParamInterface<LargeCase> {};

// Archive a.o (150000 bytes), b.o (70001) and c.o (300000): members that
// move by more than a copy block, towards the front and towards the end.
TEST_P(ArWriteLargeMembers, MoveToTheirPlacesIntact)
{
    const LargeCase &c = GetParam();
    std::map<std::string, Member> by_name;
    std::vector<Member> before;
    const std::vector<std::pair<std::string, size_t>> old = {
        {"a.o", 150000}, {"b.o", 70001}, {"c.o", 300000}};
    unsigned seed = 1;
    for (const auto &o : old) {
        Member m = old_member(o.first);
        m.data = pattern(o.second, seed++);
        by_name[o.first] = m;
        before.push_back(m);
    }
    put_archive(before);
    for (const std::string &f : words(c.files)) {
        std::string name = f.substr(0, f.find(':'));
        size_t size = std::stoul(f.substr(f.find(':') + 1));
        by_name[name] = input(name, pattern(size, seed++));
    }
    RunResult r = ar(words(c.args));
    EXPECT_TRUE(ended(r, 0, "", ""));
    std::vector<Member> expected;
    for (const std::string &name : words(c.order))
        expected.push_back(by_name.at(name));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes(expected)));
    EXPECT_EQ(ranlib_log(), RANLIB_QUICK_LOG);
}

INSTANTIATE_TEST_SUITE_P(
    , ArWriteLargeMembers,
    ::testing::Values(
        LargeCase{"DeleteFirst", "-d lib.a a.o", "", "b.o c.o"},
        LargeCase{"DeleteMiddle", "-d lib.a b.o", "", "a.o c.o"},
        LargeCase{"MoveFirstToEnd", "-m lib.a a.o", "", "b.o c.o a.o"},
        LargeCase{"MoveLastToFront", "-mb a.o lib.a c.o", "", "c.o a.o b.o"},
        LargeCase{"ReplaceFirstLarger", "-r lib.a a.o", "a.o:400000", "a.o b.o c.o"},
        LargeCase{"ReplaceFirstSmaller", "-r lib.a a.o", "a.o:11", "a.o b.o c.o"},
        LargeCase{"ReplaceMiddleLarger", "-r lib.a b.o", "b.o:250001", "a.o b.o c.o"},
        LargeCase{"AddBeforeFirst", "-rb a.o lib.a n.o", "n.o:200000", "n.o a.o b.o c.o"},
        LargeCase{"ReplaceLastAndAddAfterFirst", "-ra a.o lib.a c.o n.o",
                  "c.o:1000 n.o:90000", "a.o n.o b.o c.o"}),
    ByLabel());

struct PadCase : Labelled {
    std::string args;
    std::string order;
};
class ArWritePadByte : public WriteTest, public ::testing::WithParamInterface<PadCase> {};

// Another writer's pad bytes that are not newlines: a member that a rewrite
// keeps gets the newline, as a fresh copy of it would.
TEST_P(ArWritePadByte, BecomesANewlineInARewrite)
{
    std::map<std::string, Member> by_name;
    by_name["a.o"] = old_member("a.o");
    by_name["a.o"].data = "odd";
    by_name["a.o"].pad = 'X';
    by_name["b.o"] = old_member("b.o");
    by_name["c.o"] = old_member("c.o");
    by_name["c.o"].data = "odd too";
    by_name["c.o"].pad = '\0';
    put_archive({by_name["a.o"], by_name["b.o"], by_name["c.o"]});
    by_name["n.o"] = input("n.o", "nn");
    RunResult r = ar(words(GetParam().args));
    EXPECT_TRUE(ended(r, 0, "", ""));
    by_name["a.o"].pad = '\n';
    by_name["c.o"].pad = '\n';
    std::vector<Member> expected;
    for (const std::string &name : words(GetParam().order))
        expected.push_back(by_name.at(name));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes(expected)));
}

INSTANTIATE_TEST_SUITE_P(
    , ArWritePadByte,
    ::testing::Values(PadCase{"Delete", "-d lib.a b.o", "a.o c.o"},
                      PadCase{"Move", "-m lib.a a.o", "b.o c.o a.o"},
                      PadCase{"ReplaceAdds", "-r lib.a n.o", "a.o b.o c.o n.o"}),
    ByLabel());

struct CutShortCase : Labelled {
    std::string args;
};
class ArWriteCutShort : public WriteTest, public ::testing::WithParamInterface<CutShortCase> {};

// The last member's data is cut short: a rewrite must copy it and so ends
// with the format error, leaving the archive as it was.
TEST_P(ArWriteCutShort, RewriteIsAFormatError)
{
    Member a = old_member("a.o");
    Member b = old_member("b.o");
    b.data = std::string(100, 'b');
    std::string bytes = archive_bytes({a, b});
    bytes.resize(bytes.size() - 10);
    write_file(dir / "lib.a", bytes);
    input("n.o", "new");
    RunResult r = ar(words(GetParam().args));
    EXPECT_TRUE(ended(r, 1, "", "ar: lib.a: Invalid argument\n"));
    EXPECT_TRUE(same_bytes(archive(), bytes));
    EXPECT_EQ(ranlib_log(), "");
}

INSTANTIATE_TEST_SUITE_P(, ArWriteCutShort,
                         ::testing::Values(CutShortCase{"Delete", "-d lib.a a.o"},
                                           CutShortCase{"Move", "-m lib.a a.o"},
                                           CutShortCase{"Replace", "-r lib.a n.o"}),
                         ByLabel());

// ---------------------------------------------------------------- creation

struct UmaskCase : Labelled {
    const char *option;
    mode_t mask;
    mode_t mode;
};

class ArWriteCreateMode : public WriteTest, public ::testing::WithParamInterface<UmaskCase> {};

// The child inherits the test's file-creation mask.
TEST_P(ArWriteCreateMode, IsReadWriteLessTheMask)
{
    input("a.o", "ay");
    mode_t saved = umask(GetParam().mask);
    RunResult r = ar({GetParam().option, "lib.a", "a.o"});
    umask(saved);
    EXPECT_TRUE(ended(r, 0, "", ""));
    struct stat st;
    ASSERT_EQ(stat((dir / "lib.a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(, ArWriteCreateMode,
                         ::testing::Values(UmaskCase{"QuickMask022", "-qc", 022, 0644},
                                           UmaskCase{"QuickMask077", "-qc", 077, 0600},
                                           UmaskCase{"ReplaceMask0", "-rc", 0, 0666},
                                           UmaskCase{"ReplaceMask027", "-rc", 027, 0640}),
                         ByLabel());

// ---------------------------------------------------------------- ranlib

struct RanlibCase : Labelled {
    std::string args;
};

class ArWriteRanlibCases : public WriteTest, public ::testing::WithParamInterface<RanlibCase> {};

// Archive a.o b.o, files a.o n.o.
TEST_P(ArWriteRanlibCases, FollowsEverySuccessfulWriteUnlessLegacy)
{
    put_archive({old_member("a.o"), old_member("b.o")});
    input("a.o", "ay");
    input("n.o", "en");
    RunResult r = ar(words(GetParam().args));
    EXPECT_TRUE(ended(r, 0, "", ""));
    EXPECT_EQ(ranlib_log(), RANLIB_QUICK_LOG);

    put_archive({old_member("a.o"), old_member("b.o")});
    remove(log_path().c_str());
    RunOptions legacy;
    legacy.env = {"COMMAND_MODE=LEGACY"};
    r = ar(words(GetParam().args), legacy);
    EXPECT_TRUE(ended(r, 0, "", ""));
    EXPECT_EQ(ranlib_log(), "");
}

INSTANTIATE_TEST_SUITE_P(, ArWriteRanlibCases,
                         ::testing::Values(RanlibCase{"Quick", "-q lib.a n.o"},
                                           RanlibCase{"Replace", "-r lib.a a.o n.o"},
                                           RanlibCase{"Delete", "-d lib.a a.o"},
                                           RanlibCase{"Move", "-m lib.a a.o"}),
                         ByLabel());

TEST_F(ArWriteRanlib, EchoShowsTheCommandBeforeItRuns)
{
    Member a = input("a.o", "ay");
    RunResult r = ar({"-qcV", "lib.a", "a.o"});
    EXPECT_TRUE(ended(r, 0, "",
                      "+ " + std::string(TEST_TOOLCHAIN_PREFIX) +
                          "/bin/i686-keltra-osmira10-ranlib -q lib.a \n"));
    EXPECT_EQ(ranlib_log(), RANLIB_QUICK_LOG);
}

TEST_F(ArWriteRanlib, FailedOperationEchoesNothing)
{
    put_archive({old_member("a.o")});
    RunResult r = ar({"-dV", "lib.a", "z.o"});
    EXPECT_TRUE(ended(r, 1, "", "ar: z.o: not found in archive\n"));
    EXPECT_EQ(ranlib_log(), "");
}

// ---------------------------------------------------------------- lock

// Another process holds the lock and, once the second writer waits for it,
// appends a member of its own before it lets go; the second writer then
// appends behind that member.
TEST_F(ArWriteLock, SecondWriterWaitsAndLosesNothing)
{
    Member old = old_member("a.o");
    put_archive({old});
    Member held = old_member("held.o");
    std::string held_bytes = member_bytes(held);
    Member b = input("b.o", "bee");
    const std::string lib = dir / "lib.a";
    pid_t pid = hold_lock(lib, [&](int fd) {
        return wait_until([&] { return flock_waited_for(lib); }) &&
               lseek(fd, 0, SEEK_END) >= 0 &&
               write(fd, held_bytes.data(), held_bytes.size()) ==
                   static_cast<ssize_t>(held_bytes.size());
    });
    ASSERT_GT(pid, 0) << "the lock holder did not start";
    RunResult r = ar({"-qv", "lib.a", "b.o"});
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(ended(r, 0, "q - b.o\n", ""));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({old, held, b})));
    EXPECT_EQ(ranlib_log(), RANLIB_QUICK_LOG);
}

// ---------------------------------------------------------------- refused

// Names the reader would reject and sizes beyond the size field are refused
// before anything is written. The limit on file size keeps a faulty run from
// copying gigabytes.
struct RefusedCase : Labelled {
    std::string options;
    std::string name;
    off_t sparse_size;  // 0: a small file
    std::string text;
};

class ArWriteRefusedCases : public WriteTest, public ::testing::WithParamInterface<RefusedCase> {
protected:
    void make_source()
    {
        const RefusedCase &c = GetParam();
        if (c.sparse_size > 0)
            sparse(c.name, c.sparse_size);
        else
            input(c.name, "refused\n");
    }
    RunOptions limited()
    {
        RunOptions o;
        o.fsize_limit = 1 << 20;
        return o;
    }
};

TEST_P(ArWriteRefusedCases, QuickAppendSkipsIt)
{
    const RefusedCase &c = GetParam();
    make_source();
    Member a = input("a.o", "ay");
    std::vector<std::string> args = words(c.options);
    args.insert(args.end(), {"lib.a", "a.o", c.name, "a.o"});
    args[0] = "-qcv" + args[0].substr(1);
    RunResult r = ar(args, limited());
    EXPECT_TRUE(ended(r, 1, "q - a.o\nq - a.o\n", "ar: " + c.name + ": " + c.text + "\n"));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({a, a})));
    EXPECT_EQ(ranlib_log(), "");
}

TEST_P(ArWriteRefusedCases, ReplaceKeepsTheMemberOfThatName)
{
    const RefusedCase &c = GetParam();
    make_source();
    Member a = old_member("a.o");
    Member same = old_member(c.name);
    // A name of 253 or more characters fits the reader only with a name area
    // of its exact length, as another writer may have made it.
    if (c.name.size() >= 253)
        same.area = static_cast<int>(c.name.size());
    // Under -T a member cannot begin with a space; the operand is then new.
    bool storable = c.name[0] != ' ';
    std::vector<Member> before = {a};
    if (storable)
        before.push_back(same);
    put_archive(before);
    std::string old_bytes = archive();
    std::vector<std::string> args = words(c.options);
    args.insert(args.end(), {"lib.a", c.name});
    args[0] = "-rv" + args[0].substr(1);
    RunResult r = ar(args, limited());
    EXPECT_TRUE(ended(r, 1, storable ? "" : "a - " + c.name + "\n",
                      "ar: " + c.name + ": " + c.text + "\n"));
    EXPECT_TRUE(same_bytes(archive(), old_bytes));
    EXPECT_EQ(ranlib_log(), "");
}

const std::string NAME_253 = std::string(251, 'n') + ".o";
const std::string NAME_255 = std::string(253, 'n') + ".o";

INSTANTIATE_TEST_SUITE_P(
    , ArWriteRefusedCases,
    ::testing::Values(
        RefusedCase{"LeadingSpaceTruncated", "-T", " x.o", 0, "Invalid argument"},
        RefusedCase{"Name253", "-", NAME_253, 0, "File name too long"},
        RefusedCase{"Name255", "-", NAME_255, 0, "File name too long"},
        RefusedCase{"Size2GiB", "-", "big.o", off_t(1) << 31, "File too large"},
        // 2^31 - 8 bytes of data fit, but not with a name area of 20.
        RefusedCase{"SizeWithNameArea", "-", "abcdefghijklmnopq.o", (off_t(1) << 31) - 8,
                    "File too large"}),
    ByLabel());

TEST_F(ArWriteRefused, LongestNameTheReaderTakesIsWritten)
{
    const std::string name = std::string(250, 'n') + ".o";
    Member m = input(name, "ok");
    RunResult r = ar({"-qc", "lib.a", name});
    EXPECT_TRUE(ended(r, 0, "", ""));
    std::string bytes = archive();
    EXPECT_TRUE(same_bytes(bytes, archive_bytes({m})));
    EXPECT_EQ(bytes.substr(8, 16), field("#1/252", 16));
}

// Under -T a leading space is refused only when it starts the name; an
// inner one is written as it is.
TEST_F(ArWriteRefused, InnerSpaceUnderTruncationIsWritten)
{
    Member m = input("a b.o", "ok");
    m.truncated = true;
    RunResult r = ar({"-qcT", "lib.a", "a b.o"});
    EXPECT_TRUE(ended(r, 0, "", ""));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({m})));
}

// ---------------------------------------------------------------- file size limit

struct QuickLimitCase : Labelled {
    long beyond_c;  // the limit, counted from the end of the second member
    std::string out;
    bool c_kept;
    bool b_kept;
};

class ArWriteQuickLimit : public WriteTest, public ::testing::WithParamInterface<QuickLimitCase> {};

// Old archive x.o, then b.o and long_name_member.o (100 bytes each, the
// second with a name area of 20, 19 bytes of data and a pad byte) and d.o
// (60 + 41 + pad) are appended under a limit. What was completely written
// stays; the member that did not fit is cut off. With -v each member is
// written before the next one's line; without, all three go in one write
// that the limit cuts short.
TEST_P(ArWriteQuickLimit, KeepsTheMembersThatFit)
{
    const QuickLimitCase &c = GetParam();
    Member x = old_member("x.o");
    Member b = input("b.o", std::string(40, 'b'));
    Member cm = input("long_name_member.o", std::string(19, 'c'));
    Member d = input("d.o", std::string(41, 'd'));
    ASSERT_EQ(member_bytes(b).size(), 100u);
    ASSERT_EQ(member_bytes(cm).size(), 100u);
    ASSERT_EQ(member_bytes(d).size(), 102u);
    for (const char *flags : {"-qv", "-q"}) {
        SCOPED_TRACE(flags);
        put_archive({x});
        const long old_size = static_cast<long>(archive().size());
        RunOptions limit;
        limit.fsize_limit = static_cast<rlim_t>(old_size + 200 + c.beyond_c);
        RunResult r = ar({flags, "lib.a", "b.o", "long_name_member.o", "d.o"}, limit);
        EXPECT_TRUE(ended(r, 1, flags[2] == 'v' ? c.out : "", "ar: lib.a: File too large\n"));
        std::vector<Member> expected = {x};
        if (c.b_kept)
            expected.push_back(b);
        if (c.c_kept)
            expected.push_back(cm);
        EXPECT_TRUE(same_bytes(archive(), archive_bytes(expected)));
        EXPECT_EQ(ranlib_log(), "");
    }
}

const std::string QUICK_ALL_THREE = "q - b.o\nq - long_name_member.o\nq - d.o\n";

INSTANTIATE_TEST_SUITE_P(
    , ArWriteQuickLimit,
    ::testing::Values(
        QuickLimitCase{"AtMemberBoundary", 0, QUICK_ALL_THREE, true, true},
        QuickLimitCase{"InsideHeader", 30, QUICK_ALL_THREE, true, true},
        QuickLimitCase{"InsideData", 80, QUICK_ALL_THREE, true, true},
        QuickLimitCase{"AtPadByte", 101, QUICK_ALL_THREE, true, true},
        QuickLimitCase{"InsideFirstMember", -150, "q - b.o\n", false, false},
        QuickLimitCase{"InsideSecondMember", -1, "q - b.o\nq - long_name_member.o\n", false, true}),
    ByLabel());

struct GrowCase : Labelled {
    std::string options;
    std::string operands;
    long limit_below_new;  // the limit, counted back from the new archive size
    std::string out;
};

class ArWriteGrowLimit : public WriteTest, public ::testing::WithParamInterface<GrowCase> {};

// Archive a.o (150 bytes of data) and p.o; a rebuild that would grow past the
// limit fails before the archive is touched. The limit leaves room for each
// spool file, which is under the same limit.
TEST_P(ArWriteGrowLimit, LeavesTheArchiveUnchanged)
{
    const GrowCase &c = GetParam();
    Member a = old_member("a.o");
    a.data = std::string(150, 'a');
    Member p = old_member("p.o");
    put_archive({a, p});
    const std::string before = archive();
    long added = 0;
    for (const std::string &op : words(c.operands)) {
        Member m = input(op, std::string(180, op[0]));
        added += static_cast<long>(member_bytes(m).size());
        if (op == "a.o")
            added -= static_cast<long>(member_bytes(a).size());
    }
    const long new_size = static_cast<long>(before.size()) + added;
    RunOptions limit;
    limit.fsize_limit = static_cast<rlim_t>(new_size - c.limit_below_new);
    std::vector<std::string> args = words(c.options);
    args.push_back("lib.a");
    for (const std::string &op : words(c.operands))
        args.push_back(op);
    RunResult r = ar(args, limit);
    EXPECT_TRUE(ended(r, 1, c.out, "ar: lib.a: File too large\n"));
    EXPECT_TRUE(same_bytes(archive(), before));
    EXPECT_EQ(ranlib_log(), "");
}

INSTANTIATE_TEST_SUITE_P(
    , ArWriteGrowLimit,
    ::testing::Values(
        // The single spool is 8 bytes shorter than the new archive.
        GrowCase{"ReplaceInPlace", "-rv", "a.o", 4, "r - a.o\n"},
        GrowCase{"AddAtEnd", "-rv", "n.o", 60, "a - n.o\n"},
        // The front spool holds a.o and n.o: 450 of the new 534 bytes.
        GrowCase{"AddBeforePosition", "-rbv p.o", "n.o", 60, "a - n.o\n"},
        GrowCase{"ReplaceAndAdd", "-rav p.o", "a.o n.o", 4, "r - a.o\na - n.o\n"}),
    ByLabel());

// Replace fills a new archive directly; a member that does not fit takes
// the others with it, since replace adds all of its operands or none.
TEST_F(ArWriteReplace, NewArchiveThatCannotBeFilledKeepsOnlyTheMagic)
{
    input("a.o", std::string(100, 'a'));
    input("b.o", std::string(100, 'b'));
    RunOptions limit;
    limit.fsize_limit = 8 + 160 + 100;
    RunResult r = ar({"-rcv", "lib.a", "a.o", "b.o"}, limit);
    EXPECT_TRUE(ended(r, 1, "a - a.o\na - b.o\n", "ar: lib.a: File too large\n"));
    EXPECT_TRUE(same_bytes(archive(), MAGIC));
    EXPECT_EQ(ranlib_log(), "");
}

struct ShrinkCase : Labelled {
    std::string args;
};
class ArWriteShrinkLimit : public WriteTest, public ::testing::WithParamInterface<ShrinkCase> {};

// Archive a.o (192 bytes) and b.o (300 bytes, ending at 500) under a limit of
// 300: the body shrinks, but b.o cannot be moved down across the limit. The
// part already moved is put back.
TEST_P(ArWriteShrinkLimit, MoveAcrossTheLimitIsUndone)
{
    Member a = old_member("a.o");
    a.data = std::string(132, 'a');
    Member b = old_member("b.o");
    b.data = pattern(240, 7);
    put_archive({a, b});
    const std::string before = archive();
    ASSERT_EQ(before.size(), 500u);
    input("a.o", "short");
    RunOptions limit;
    limit.fsize_limit = 300;
    RunResult r = ar(words(GetParam().args), limit);
    EXPECT_TRUE(ended(r, 1, "", "ar: lib.a: File too large\n"));
    EXPECT_TRUE(same_bytes(archive(), before));
    EXPECT_EQ(ranlib_log(), "");
}

INSTANTIATE_TEST_SUITE_P(, ArWriteShrinkLimit,
                         ::testing::Values(ShrinkCase{"Delete", "-d lib.a a.o"},
                                           ShrinkCase{"ReplaceBySmaller", "-r lib.a a.o"}),
                         ByLabel());

// ---------------------------------------------------------------- injected faults

// Runs ar under strace with system call results injected (one or more
// strace injection rules, separated by blanks) on the calls that touch one
// file. Skips the test where strace cannot trace.
class ArWriteInjected : public WriteTest {
protected:
    void SetUp() override
    {
        WriteTest::SetUp();
        for (const char *p : {"/usr/bin/strace", "/bin/strace"})
            if (file_exists(p)) {
                strace = p;
                break;
            }
        if (strace.empty())
            GTEST_SKIP() << "strace is not installed";
        RunResult probe = run(Strace().program(strace).command({"/bin/true"}));
        if (probe.status != 0)
            GTEST_SKIP() << "strace cannot trace here: " << probe.err;
        char *real = realpath(dir.path().c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        real_dir = real;
        free(real);
    }

    RunResult ar_injected(const std::string &file, const std::string &inject,
                          const std::vector<std::string> &args, RunOptions options = {})
    {
        Strace s;
        s.program(strace).follow().path(real_dir + "/" + file);
        for (const std::string &one : words(inject))
            s.inject(one);
        return launch(s.command(ar_command(args)), options);
    }

    std::string strace;
    std::string real_dir;
};

// The source ends early: its first read (or, for data beyond the gathered
// writes' buffer, its second) finds an end of file. The member it began is
// cut off again; what came before it stays, gathered or written.
TEST_F(ArWriteInjected, QuickSourceEndingEarlyIsCutOff)
{
    Member x = old_member("x.o");
    Member a = input("a.o", "ay");
    input("c.o", "see");
    for (size_t size : {size_t{20000}, size_t{(1 << 20) + 20000}}) {
        for (const char *flags : {"-qv", "-q"}) {
            SCOPED_TRACE(std::string(flags) + " " + std::to_string(size));
            put_archive({x});
            input("big.o", std::string(size, 'B'));
            const char *inject = size < (1 << 20) ? "read:retval=0:when=1" : "read:retval=0:when=2";
            RunResult r = ar_injected("big.o", inject, {flags, "lib.a", "a.o", "big.o", "c.o"});
            EXPECT_TRUE(ended(r, 1, flags[2] == 'v' ? "q - a.o\nq - big.o\n" : "",
                              "ar: lib.a: Invalid argument\n"));
            EXPECT_TRUE(same_bytes(archive(), archive_bytes({x, a})));
            EXPECT_EQ(ranlib_log(), "");
        }
    }
}

struct WriteFaultCase : Labelled {
    const char *inject;
    bool a_kept;
    std::string out;
    std::string err;
};

class ArWriteInjectedWrite : public ArWriteInjected,
                             public ::testing::WithParamInterface<WriteFaultCase> {};

// Positioned writes to the archive under -v: the mark of the append (1),
// a.o whole (2, before b.o's line), b.o whole (3). A failing one cuts off
// the member it belongs to.
TEST_P(ArWriteInjectedWrite, QuickCutsOffTheMemberBeingWritten)
{
    const WriteFaultCase &c = GetParam();
    Member x = old_member("x.o");
    put_archive({x});
    Member a = input("a.o", "ay");
    input("b.o", "bee");
    RunResult r = ar_injected("lib.a", c.inject, {"-qv", "lib.a", "a.o", "b.o"});
    EXPECT_TRUE(ended(r, 1, c.out, c.err));
    std::vector<Member> expected = {x};
    if (c.a_kept)
        expected.push_back(a);
    EXPECT_TRUE(same_bytes(archive(), archive_bytes(expected)));
    EXPECT_EQ(ranlib_log(), "");
}

// Without -v, a.o and b.o go out in one write: when it fails, both are cut
// off, though the next write would have gone through.
TEST_F(ArWriteInjected, QuickGatheredWriteFailingCutsOffWhatItHeld)
{
    Member x = old_member("x.o");
    put_archive({x});
    input("a.o", "ay");
    input("b.o", "bee");
    RunResult r = ar_injected("lib.a", "pwrite64:error=EIO:when=2", {"-q", "lib.a", "a.o", "b.o"});
    EXPECT_TRUE(ended(r, 1, "", "ar: lib.a: Input/output error\n"));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({x})));
    EXPECT_EQ(ranlib_log(), "");
}

INSTANTIATE_TEST_SUITE_P(
    , ArWriteInjectedWrite,
    ::testing::Values(
        WriteFaultCase{"FirstMember", "pwrite64:error=EIO:when=2", false, "q - a.o\n",
                       "ar: lib.a: Input/output error\n"},
        WriteFaultCase{"SecondMember", "pwrite64:error=ENOSPC:when=3", true, "q - a.o\nq - b.o\n",
                       "ar: lib.a: No space left on device\n"}),
    ByLabel());

// The reservation of a growing body fails for want of space.
TEST_F(ArWriteInjected, ReplaceReservationFailingLeavesArchive)
{
    Member a = old_member("a.o");
    put_archive({a});
    const std::string before = archive();
    input("n.o", std::string(500, 'n'));
    RunResult r = ar_injected("lib.a", "fallocate:error=ENOSPC", {"-rv", "lib.a", "n.o"});
    EXPECT_TRUE(ended(r, 1, "a - n.o\n", "ar: lib.a: No space left on device\n"));
    EXPECT_TRUE(same_bytes(archive(), before));
    EXPECT_EQ(ranlib_log(), "");
}

// Where the file system cannot reserve space, the rebuild learns that the
// new body does not fit only when writing it: the write past the file-size
// limit fails after the archive has grown, and the archive is cut back to
// its old length.
TEST_F(ArWriteInjected, ReplaceWithoutReservationSupportLeavesArchive)
{
    Member a = old_member("a.o");
    a.data = std::string(150, 'a');
    put_archive({a});
    const std::string before = archive();
    input("n.o", std::string(150, 'n'));
    RunOptions limit;
    limit.fsize_limit = 300;
    RunResult r = ar_injected("lib.a", "fallocate:error=EOPNOTSUPP", {"-rv", "lib.a", "n.o"},
                              limit);
    EXPECT_TRUE(ended(r, 1, "a - n.o\n", "ar: lib.a: File too large\n"));
    EXPECT_TRUE(same_bytes(archive(), before));
    EXPECT_EQ(ranlib_log(), "");
}

// And where it can, the rebuild without reservation support still succeeds.
TEST_F(ArWriteInjected, ReplaceWithoutReservationSupportStillGrows)
{
    Member a = old_member("a.o");
    put_archive({a});
    Member n = input("n.o", std::string(20000, 'n'));
    RunResult r = ar_injected("lib.a", "fallocate:error=EOPNOTSUPP", {"-r", "lib.a", "n.o"});
    EXPECT_TRUE(ended(r, 0, "", ""));
    EXPECT_TRUE(same_bytes(archive(), archive_bytes({a, n})));
    EXPECT_EQ(ranlib_log(), RANLIB_QUICK_LOG);
}

}  // namespace
