// Tests of the reading operations: list (-t, -tv), print (-p, -pv) and
// extract (-x with -o, -u, -v), the operand matching they share, the refusal
// of unsafe member names, the check of standard output at exit, and every
// truncation of a valid archive. Archives are built byte by byte
// (tests/fixture.h); ar runs black-box in a temporary directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ar/base/format.h"
#include "ar/base/operand.h"
#include "ar/base/options.h"
#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

const std::string BAD = "ar: lib.a: Invalid argument\n";

struct stat stat_of(const std::string &path)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    if (stat(path.c_str(), &st) != 0)
        ADD_FAILURE() << "stat " << path << ": " << strerror(errno);
    return st;
}

Member mem(const std::string &name, const std::string &data, unsigned mode = 0100644,
           long date = 1700000000)
{
    Member m;
    m.name = name;
    m.data = data;
    m.mode = mode;
    m.date = date;
    return m;
}

// An archive whose third member has a broken header: a walk that reads it
// ends with the format error.
std::string with_broken_tail(const std::vector<Member> &members)
{
    return archive_bytes(members) + header("junk", 0, 0, 0, 0100644, 1).substr(0, 58) + "XX";
}

}  // namespace

// ---------------------------------------------------------------------------
// Listing.

TEST(ArReadList, NamesInArchiveOrder)
{
    TempDir dir;
    write_file(dir / "lib.a", archive_bytes({mem("a.o", "A"), mem("abcdefghijklmnopq.o", "long"),
                                             mem("a b.o", "sp"), mem("z.o", "")}));
    Ran all = ar(dir, {"-t", "lib.a"});
    EXPECT_EQ(all.r.status, 0) << all.text();
    EXPECT_EQ(all.r.out, "a.o\nabcdefghijklmnopq.o\na b.o\nz.o\n") << all.text();
    EXPECT_EQ(all.r.err, "") << all.text();

    // Archive order, not operand order; an operand shows as typed.
    Ran some = ar(dir, {"-t", "lib.a", "z.o", "sub/a.o", "a b.o"});
    EXPECT_EQ(some.r.status, 0) << some.text();
    EXPECT_EQ(some.r.out, "sub/a.o\na b.o\nz.o\n") << some.text();
}

TEST(ArReadList, LongListingColumns)
{
    struct Case {
        Member m;
        std::string line;
    };
    auto with_ids = [](Member m, unsigned uid, unsigned gid) {
        m.uid = uid;
        m.gid = gid;
        return m;
    };
    const std::vector<Case> cases = {
        // The worked example: 5 March, 09:07.
        {mem("foo.o", std::string(123, 'f'), 0100644, 1709629620),
         "xxxxxxxxx    501/20          123 Mar  5 09:07 2024 foo.o\n"},
        {with_ids(mem("z.o", "", 0100000, 0), 0, 0),
         "xxxxxxxxx      0/0             0 Jan  1 00:00 1970 z.o\n"},
        // A two-digit day; a directory's mode still reads as nine x's.
        {with_ids(mem("dir", "dd", 040755, 1703529000), 65535, 65535),
         "xxxxxxxxx  65535/65535         2 Dec 25 18:30 2023 dir\n"},
        {with_ids(mem("abcdefghijklmnopq.o", std::string(1000, 'l'), 0104777, 2147483647), 7,
                  123456),
         "xxxxxxxxx      7/123456     1000 Jan 19 03:14 2038 abcdefghijklmnopq.o\n"},
    };
    std::vector<Member> members;
    std::string expected;
    for (const Case &c : cases) {
        members.push_back(c.m);
        expected += c.line;
    }
    TempDir dir;
    // The last member claims eight digits of data it does not have: the
    // listing only seeks past it.
    std::string bytes = archive_bytes(members) + header("huge.o", 1000000000, 1, 2, 0100644,
                                                        12345678);
    expected += "xxxxxxxxx      1/2      12345678 Sep  9 01:46 2001 huge.o\n";
    write_file(dir / "lib.a", bytes);
    Ran tv = ar(dir, {"-tv", "lib.a"});
    EXPECT_EQ(tv.r.status, 0) << tv.text();
    EXPECT_EQ(tv.r.out, expected) << tv.text();
    EXPECT_EQ(tv.r.err, "") << tv.text();

    Ran named = ar(dir, {"-tv", "lib.a", "sub/foo.o"});
    EXPECT_EQ(named.r.status, 0) << named.text();
    EXPECT_EQ(named.r.out, "xxxxxxxxx    501/20          123 Mar  5 09:07 2024 sub/foo.o\n")
        << named.text();
}

// Dates of one minute of universal time, several to a minute so that the
// text of a minute is reused, where the local offset changes: at a change
// to summer time, and in zones whose offset is not whole minutes, where the
// local minute changes within the universal one (before 1970 too).
namespace {

// A row: the zone, and dates of one minute with how each is listed.
struct OffsetCase : Labelled {
    const char *tz;
    std::vector<std::pair<long, const char *>> dates;
};

class OffsetChange : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(OffsetChange, LongListingDatesAroundOffsetChanges)
{
    const OffsetCase &c = GetParam();
    std::vector<Member> members;
    std::string expected;
    for (const auto &d : c.dates) {
        Member m = mem("m" + std::to_string(members.size()) + ".o", "x", 0100644, d.first);
        m.uid = m.gid = 0;
        members.push_back(m);
        expected +=
            std::string("xxxxxxxxx      0/0             1 ") + d.second + " " + m.name + "\n";
    }
    TempDir dir;
    write_file(dir / "lib.a", archive_bytes(members));
    RunOptions opt;
    opt.env = {std::string("TZ=") + c.tz};
    Ran tv = ar(dir, {"-tv", "lib.a"}, opt);
    EXPECT_EQ(tv.r.status, 0) << tv.text();
    EXPECT_EQ(tv.r.out, expected) << c.tz << "\n" << tv.text();
}

INSTANTIATE_TEST_SUITE_P(
    ArReadList, OffsetChange,
    ::testing::Values(
        OffsetCase{"SummerTimeBegins",
                   "EST5EDT,M3.2.0,M11.1.0",
                   {{1710053970, "Mar 10 01:59 2024"}, {1710053985, "Mar 10 01:59 2024"},
                    {1710054010, "Mar 10 03:00 2024"}, {1710054020, "Mar 10 03:00 2024"}}},
        OffsetCase{"AnOffsetOfHalfAMinute",
                   "XST-0:00:30",
                   {{999999970, "Sep  9 01:46 2001"}, {999999980, "Sep  9 01:46 2001"},
                    {999999995, "Sep  9 01:47 2001"}, {1000000010, "Sep  9 01:47 2001"}}},
        OffsetCase{"AnOffsetOfHalfAMinuteBefore1970",
                   "XST-0:00:30",
                   {{-315619180, "Jan  1 00:00 1960"}, {-315619175, "Jan  1 00:00 1960"},
                    {-315619165, "Jan  1 00:01 1960"}, {-315619150, "Jan  1 00:01 1960"}}}),
    ByLabel());

}  // namespace

TEST(ArReadList, MissingOperandsReportedAfterTheListing)
{
    TempDir dir;
    write_file(dir / "lib.a", archive_bytes({mem("a.o", "A"), mem("y.o", "Y")}));
    Ran t = ar(dir, {"-t", "lib.a", "x.o", "y.o", "sub/w.o"});
    EXPECT_EQ(t.r.status, 1) << t.text();
    EXPECT_EQ(t.r.out, "y.o\n") << t.text();
    EXPECT_EQ(t.r.err, "ar: x.o: not found in archive\nar: sub/w.o: not found in archive\n")
        << t.text();
}

// The warnings come only once the archive is closed.
TEST(ArReadList, MissingOperandsReportedAfterTheArchiveIsClosed)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    write_file(dir / "lib.a", archive_bytes({mem("a.o", "A")}));
    for (const char *op : {"-t", "-p", "-x"}) {
        Ran ran = traced_ar(Strace().log(dir / "log").trace("openat,close,write"), dir,
                            {op, "lib.a", "x.o"});
        const RunResult &r = ran.r;
        EXPECT_EQ(r.status, 1) << ran.text();
        EXPECT_EQ(r.err, "ar: x.o: not found in archive\n") << ran.text();
        std::string log = read_file(dir / "log");
        size_t open_at = log.find("\"lib.a\", O_RDONLY");
        ASSERT_NE(open_at, std::string::npos) << log;
        size_t eq = log.find("= ", open_at);
        int fd = atoi(log.c_str() + eq + 2);
        size_t close_at = log.find("close(" + std::to_string(fd) + ")", open_at);
        size_t warn_at = log.find("write(2,", open_at);
        ASSERT_NE(close_at, std::string::npos) << log;
        ASSERT_NE(warn_at, std::string::npos) << log;
        EXPECT_LT(close_at, warn_at) << log;
    }
}

// ---------------------------------------------------------------------------
// Printing.

TEST(ArReadPrint, RawConcatenationAndBanners)
{
    TempDir dir;
    Member odd = mem("b.o", "abc");
    odd.pad = 'X';  // a pad byte of any value is dropped
    write_file(dir / "lib.a", archive_bytes({mem("a.o", "hello\n"), odd,
                                             mem("abcdefghijklmnopq", "Z"), mem("e.o", "")}));
    Ran p = ar(dir, {"-p", "lib.a"});
    EXPECT_EQ(p.r.status, 0) << p.text();
    EXPECT_EQ(p.r.out, "hello\nabcZ") << p.text();
    EXPECT_EQ(p.r.err, "") << p.text();

    Ran pv = ar(dir, {"-pv", "lib.a"});
    EXPECT_EQ(pv.r.status, 0) << pv.text();
    EXPECT_EQ(pv.r.out,
              "\n<a.o>\n\nhello\n\n<b.o>\n\nabc\n<abcdefghijklmnopq>\n\nZ\n<e.o>\n\n")
        << pv.text();

    Ran named = ar(dir, {"-pv", "lib.a", "e.o", "sub/b.o"});
    EXPECT_EQ(named.r.status, 0) << named.text();
    EXPECT_EQ(named.r.out, "\n<sub/b.o>\n\nabc\n<e.o>\n\n") << named.text();

    Ran empty = ar(dir, {"-p", "lib.a", "e.o"});
    EXPECT_EQ(empty.r.status, 0) << empty.text();
    EXPECT_EQ(empty.r.out, "") << empty.text();
}

// Data of several copy blocks, with every byte value, comes out unchanged.
TEST(ArReadPrint, BinaryDataAcrossBlocks)
{
    TempDir dir;
    std::string big;
    unsigned x = 12345;
    for (int i = 0; i < 20001; ++i) {
        x = x * 1103515245u + 12345u;
        big += static_cast<char>(x >> 16);
    }
    write_file(dir / "lib.a", archive_bytes({mem("big.o", big), mem("n.o", std::string(3, '\0'))}));
    Ran p = ar(dir, {"-p", "lib.a"});
    EXPECT_EQ(p.r.status, 0) << p.r.err;
    EXPECT_TRUE(p.r.out == big + std::string(3, '\0')) << "printed " << p.r.out.size() << " bytes";
    Ran x1 = ar(dir, {"-x", "lib.a", "big.o"});
    EXPECT_EQ(x1.r.status, 0) << x1.text();
    EXPECT_TRUE(read_file(dir / "big.o") == big);
}

// Many small members read through the refills of the read-ahead window,
// their layout shifted byte by byte by a first member of growing size, so
// that the window's ends fall in every part of a member: its header, its
// long name, its data, its pad byte. Listing and printing, of every member
// and of some, give each member whole and in order.
TEST(ArReadPrint, ManySmallMembersAcrossWindowRefills)
{
    std::vector<Member> pattern;
    for (int i = 0; i < 2500; ++i) {
        std::string name = i % 3 == 0 ? "a_long_member_name_" + std::to_string(i) + ".o"
                                       : "m" + std::to_string(i) + ".o";
        size_t size = i % 7 == 0 ? 0 : i % 11 == 0 ? 150 + i % 50 : static_cast<size_t>(i % 9);
        pattern.push_back(mem(name, filler(size, static_cast<unsigned>(i))));
    }
    TempDir dir;
    for (size_t shift = 0; shift < 100; ++shift) {
        SCOPED_TRACE("a first member of " + std::to_string(shift) + " bytes");
        std::vector<Member> members = pattern;
        members.insert(members.begin(), mem("first.o", filler(shift, 7)));
        write_file(dir / "lib.a", archive_bytes(members));
        std::string names, data;
        for (const Member &m : members) {
            names += m.name + "\n";
            data += m.data;
        }
        Ran t = ar(dir, {"-t", "lib.a"});
        EXPECT_EQ(t.r.status, 0) << t.r.err;
        EXPECT_TRUE(t.r.out == names) << "listed " << t.r.out.size() << " bytes";

        Ran tv = ar(dir, {"-tv", "lib.a"});
        EXPECT_EQ(tv.r.status, 0) << tv.r.err;
        size_t line = 0, at = 0;
        for (; at < tv.r.out.size() && line < members.size(); ++line) {
            size_t end = tv.r.out.find('\n', at);
            if (end == std::string::npos)
                break;
            std::string tail = " " + members[line].name;
            EXPECT_TRUE(end - at > tail.size() &&
                        tv.r.out.compare(end - tail.size(), tail.size(), tail) == 0)
                << "line " << line << ": " << tv.r.out.substr(at, end - at);
            at = end + 1;
        }
        EXPECT_EQ(line, members.size());
        EXPECT_EQ(at, tv.r.out.size());

        Ran p = ar(dir, {"-p", "lib.a"});
        EXPECT_EQ(p.r.status, 0) << p.r.err;
        EXPECT_TRUE(p.r.out == data) << "printed " << p.r.out.size() << " bytes";

        // By name: the members between are passed over.
        const Member &middle = members[1250], &last = members.back();
        Ran some = ar(dir, {"-p", "lib.a", last.name, middle.name});
        EXPECT_EQ(some.r.status, 0) << some.r.err;
        EXPECT_TRUE(some.r.out == middle.data + last.data) << "printed " << some.r.out.size();
    }
}

// ---------------------------------------------------------------------------
// Duplicates and the early stop.

namespace {

// A row of the operand tables: a command on an archive, and how it ends.
struct OperandCase : Labelled {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    const char *extracted = nullptr;  // -x: what foo.o then holds (its output is not compared)
};

class OperandRun : public ::testing::TestWithParam<OperandCase> {
protected:
    // The row's command on the archive bytes: it ends as the row says.
    void run_on(const std::string &bytes)
    {
        const OperandCase &c = GetParam();
        TempDir dir;
        write_file(dir / "lib.a", bytes);
        Ran r = ar(dir, c.args);
        EXPECT_EQ(r.r.status, c.status) << r.text();
        if (c.extracted != nullptr) {
            EXPECT_EQ(read_file(dir / "foo.o"), c.extracted) << r.text();
            return;
        }
        EXPECT_EQ(r.r.out, c.out) << r.text();
        EXPECT_EQ(r.r.err, c.err) << r.text();
    }
};

class DuplicateOperands : public OperandRun {};

TEST_P(DuplicateOperands, DuplicateMembersAndDuplicateOperands)
{
    run_on(archive_bytes({mem("foo.o", "one"), mem("bar.o", "bar"), mem("foo.o", "two")}));
}

INSTANTIATE_TEST_SUITE_P(
    ArReadOperands, DuplicateOperands,
    ::testing::Values(
        OperandCase{"ListAll", {"-t", "lib.a"}, 0, "foo.o\nbar.o\nfoo.o\n", ""},
        OperandCase{"ListOnce", {"-t", "lib.a", "foo.o"}, 0, "foo.o\n", ""},
        OperandCase{"ListTwice", {"-t", "lib.a", "foo.o", "foo.o"}, 0, "foo.o\nfoo.o\n", ""},
        OperandCase{"ListThrice", {"-t", "lib.a", "foo.o", "foo.o", "foo.o"}, 1,
                    "foo.o\nfoo.o\n", "ar: foo.o: not found in archive\n"},
        OperandCase{"ListTheSingleOneTwice", {"-t", "lib.a", "bar.o", "bar.o"}, 1, "bar.o\n",
                    "ar: bar.o: not found in archive\n"},
        OperandCase{"PrintAll", {"-p", "lib.a"}, 0, "onebartwo", ""},
        OperandCase{"PrintOnce", {"-p", "lib.a", "foo.o"}, 0, "one", ""},
        OperandCase{"PrintThroughTwoPaths", {"-p", "lib.a", "foo.o", "x/foo.o"}, 0, "onetwo",
                    ""},
        OperandCase{"ExtractAll", {"-xv", "lib.a"}, 0, "", "", "two"},
        OperandCase{"ExtractOnce", {"-xv", "lib.a", "foo.o"}, 0, "", "", "one"},
        OperandCase{"ExtractTwice", {"-xv", "lib.a", "foo.o", "foo.o"}, 0, "", "", "two"}),
    ByLabel());

}  // namespace

// Once the last operand has been served no further header is read, so a
// broken header behind it goes unnoticed; a walk that must go on meets it.
// Each member takes the first operand, in list order, that names it (a
// path names its last component); an operand is used once; the operands no
// member took are reported in their order, around the gaps the taken ones
// left.
TEST(ArReadOperands, EachMemberTakesTheFirstOperandNamingIt)
{
    TempDir dir;
    make_dirs(dir / "sub");
    write_file(dir / "lib.a", archive_bytes({mem("a.o", "first"), mem("y.o", "why"),
                                             mem("a.o", "second")}));
    Ran x = ar(dir, {"-xv", "lib.a", "z.o", "sub/a.o", "a.o", "x.o", "y.o", "a.o", "w.o"});
    EXPECT_EQ(x.r.status, 1) << x.text();
    EXPECT_EQ(x.r.out, "x - sub/a.o\nx - y.o\nx - a.o\n") << x.text();
    EXPECT_EQ(x.r.err, "ar: z.o: not found in archive\nar: x.o: not found in archive\n"
                       "ar: a.o: not found in archive\nar: w.o: not found in archive\n")
        << x.text();
    EXPECT_EQ(read_file(dir / "sub/a.o"), "first");
    EXPECT_EQ(read_file(dir / "a.o"), "second");
    EXPECT_EQ(read_file(dir / "y.o"), "why");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.o", "lib.a", "sub", "y.o"}));
}

namespace {

class BrokenTail : public OperandRun {};

TEST_P(BrokenTail, WalkStopsAfterTheLastOperand)
{
    run_on(with_broken_tail({mem("a.o", "A"), mem("b.o", "B")}));
}

INSTANTIATE_TEST_SUITE_P(
    ArReadOperands, BrokenTail,
    ::testing::Values(
        OperandCase{"ListTheLast", {"-t", "lib.a", "b.o"}, 0, "b.o\n", ""},
        OperandCase{"ListBoth", {"-t", "lib.a", "b.o", "a.o"}, 0, "a.o\nb.o\n", ""},
        OperandCase{"LongListTheFirst", {"-tv", "lib.a", "a.o"}, 0,
                    "xxxxxxxxx    501/20            1 Nov 14 22:13 2023 a.o\n", ""},
        OperandCase{"PrintTheLast", {"-p", "lib.a", "b.o"}, 0, "B", ""},
        OperandCase{"PrintTheFirstVerbose", {"-pv", "lib.a", "a.o"}, 0, "\n<a.o>\n\nA", ""},
        OperandCase{"ExtractTheLast", {"-xv", "lib.a", "b.o"}, 0, "x - b.o\n", ""},
        OperandCase{"ListAll", {"-t", "lib.a"}, 1, "a.o\nb.o\n", BAD},
        OperandCase{"ListAMissingOne", {"-t", "lib.a", "c.o"}, 1, "", BAD},
        OperandCase{"PrintTheFirstAndAMissingOne", {"-p", "lib.a", "a.o", "c.o"}, 1, "A", BAD},
        OperandCase{"ExtractAll", {"-x", "lib.a"}, 1, "", BAD}),
    ByLabel());

}  // namespace

namespace {

// abcdefghijklmnopq.o in the 15-character form that -T writes, a.o, and a
// long name that begins with those 15 characters.
std::string cut_and_long_names()
{
    Member cut = mem("abcdefghijklmnopq.o", "cut");
    cut.truncated = true;
    return archive_bytes({cut, mem("a.o", "A"), mem("abcdefghijklmnoXYZ", "longer")});
}

class TruncatedName : public OperandRun {};

TEST_P(TruncatedName, TruncatedComparisonUnderT)
{
    run_on(cut_and_long_names());
}

INSTANTIATE_TEST_SUITE_P(
    ArReadOperands, TruncatedName,
    ::testing::Values(
        OperandCase{"ListTheWholeName", {"-tT", "lib.a", "abcdefghijklmnopq.o"}, 0,
                    "abcdefghijklmnopq.o\n", ""},
        OperandCase{"ListAPathToTheCutName",
                    {"-tT", "lib.a", "abcdefghijklmnopq.o", "sub/abcdefghijklmno"}, 0,
                    "abcdefghijklmnopq.o\nsub/abcdefghijklmno\n", ""},
        OperandCase{"ListTheWholeNameWithoutT", {"-t", "lib.a", "abcdefghijklmnopq.o"}, 1, "",
                    "ar: abcdefghijklmnopq.o: not found in archive\n"},
        OperandCase{"ListTheCutNameWithoutT", {"-t", "lib.a", "abcdefghijklmno"}, 0,
                    "abcdefghijklmno\n", ""},
        OperandCase{"ListTheWholeNameWithTThenL", {"-tTL", "lib.a", "abcdefghijklmnopq.o"}, 1,
                    "", "ar: abcdefghijklmnopq.o: not found in archive\n"},
        OperandCase{"ListALongerShortName", {"-tT", "lib.a", "a.o.x"}, 1, "",
                    "ar: a.o.x: not found in archive\n"},
        OperandCase{"ListALongerShortNameWithoutT", {"-t", "lib.a", "a.o.x"}, 1, "",
                    "ar: a.o.x: not found in archive\n"},
        OperandCase{"PrintTwoLongNames",
                    {"-pT", "lib.a", "abcdefghijklmnoXYZ.o", "abcdefghijklmnoQQQ"}, 0,
                    "cutlonger", ""}),
    ByLabel());

}  // namespace

// The long listing shows the operand as given, however long it is: the
// same columns, then the whole operand.
TEST(ArReadOperands, LongListingUnderTShowsTheWholeOperand)
{
    TempDir dir;
    write_file(dir / "lib.a", cut_and_long_names());
    Ran short_name = ar(dir, {"-tvT", "lib.a", "abcdefghijklmnopq.o"});
    ASSERT_EQ(short_name.r.status, 0) << short_name.text();
    const std::string columns =
        short_name.r.out.substr(0, short_name.r.out.size() - strlen("abcdefghijklmnopq.o\n"));
    const std::string operand = "sub/abcdefghijklmno" + std::string(1000, 'z');
    Ran long_name = ar(dir, {"-tvT", "lib.a", operand});
    EXPECT_EQ(long_name.r.status, 0) << long_name.text();
    EXPECT_EQ(long_name.r.out, columns + operand + "\n") << long_name.text();
}

// ---------------------------------------------------------------------------
// Extraction.

TEST(ArReadExtract, FilesGetDataAndModeOfTheirMembers)
{
    TempDir dir;
    write_file(dir / "lib.a",
               archive_bytes({mem("a.o", "alpha", 0100600), mem("b.o", "beta!", 0100755),
                              mem("abcdefghijklmnopq.o", "long", 0100640),
                              mem("s.o", "set-id", 0104751)}));
    Ran x = ar(dir, {"-xv", "lib.a"});
    EXPECT_EQ(x.r.status, 0) << x.text();
    EXPECT_EQ(x.r.out, "x - a.o\nx - b.o\nx - abcdefghijklmnopq.o\nx - s.o\n") << x.text();
    EXPECT_EQ(x.r.err, "") << x.text();
    struct Want {
        const char *name;
        const char *data;
        unsigned perms;
    };
    for (const Want &w : {Want{"a.o", "alpha", 0600}, Want{"b.o", "beta!", 0755},
                          Want{"abcdefghijklmnopq.o", "long", 0640},
                          Want{"s.o", "set-id", 04751}}) {
        EXPECT_EQ(read_file(dir / w.name), w.data) << w.name;
        struct stat st = stat_of(dir / w.name);
        EXPECT_EQ(st.st_mode & 07777, w.perms) << w.name;
        // Without -o the file keeps the time it was written.
        EXPECT_NE(st.st_mtime, 1700000000) << w.name;
    }
}

// The creation mask does not reduce the member's permissions.
TEST(ArReadExtract, ModeIgnoresTheCreationMask)
{
    TempDir dir;
    write_file(dir / "lib.a", archive_bytes({mem("w.o", "w", 0100777)}));
    mode_t old = umask(077);
    Ran x = ar(dir, {"-x", "lib.a"});
    umask(old);
    EXPECT_EQ(x.r.status, 0) << x.text();
    EXPECT_EQ(stat_of(dir / "w.o").st_mode & 07777, 0777u);
}

TEST(ArReadExtract, KeepTimeSetsBothTimes)
{
    TempDir dir;
    write_file(dir / "lib.a", archive_bytes({mem("a.o", "A", 0100644, 1000000000),
                                             mem("b.o", "BB", 0100644, 86400)}));
    Ran x = ar(dir, {"-xo", "lib.a"});
    EXPECT_EQ(x.r.status, 0) << x.text();
    struct stat a = stat_of(dir / "a.o"), b = stat_of(dir / "b.o");
    EXPECT_EQ(a.st_mtime, 1000000000);
    EXPECT_EQ(a.st_atime, 1000000000);
    EXPECT_EQ(a.st_mtim.tv_nsec, 0);
    EXPECT_EQ(b.st_mtime, 86400);
    EXPECT_EQ(b.st_atime, 86400);
}

namespace {

constexpr long MEMBER_DATE = 1600000000;

// A row: the file on disk before -xu, and whether a.o is extracted over it.
struct NewerCase : Labelled {
    bool exists;
    long file_mtime;
    bool extracted;
};

class NewerOnly : public ::testing::TestWithParam<NewerCase> {};

TEST_P(NewerOnly, NewerOnlyComparesWithTheMemberDate)
{
    const NewerCase &c = GetParam();
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "operands named" : "no operands");
        TempDir dir;
        write_file(dir / "lib.a", archive_bytes({mem("a.o", "new", 0100644, MEMBER_DATE),
                                                 mem("b.o", "bee", 0100644, MEMBER_DATE)}));
        if (c.exists) {
            write_file(dir / "a.o", "old on disk");
            set_mtime(dir / "a.o", c.file_mtime);
        }
        std::vector<std::string> args = {"-xuv", "lib.a"};
        if (named) {
            args.push_back("a.o");
            args.push_back("b.o");
        }
        Ran x = ar(dir, args);
        // A member passed over is neither an error nor missing.
        EXPECT_EQ(x.r.status, 0) << x.text();
        EXPECT_EQ(x.r.err, "") << x.text();
        EXPECT_EQ(x.r.out, c.extracted ? "x - a.o\nx - b.o\n" : "x - b.o\n") << x.text();
        EXPECT_EQ(read_file(dir / "a.o"), c.extracted ? "new" : "old on disk");
        EXPECT_EQ(read_file(dir / "b.o"), "bee");
    }
}

INSTANTIATE_TEST_SUITE_P(
    ArReadExtract, NewerOnly,
    ::testing::Values(NewerCase{"NoFileOnDisk", false, 0, true},
                      NewerCase{"AnOlderFile", true, MEMBER_DATE - 1, true},
                      NewerCase{"AFileOfExactlyTheMembersDate", true, MEMBER_DATE, true},
                      NewerCase{"AFileOneSecondNewer", true, MEMBER_DATE + 1, false}),
    ByLabel());

}  // namespace

TEST(ArReadExtract, OverAnExistingFileKeepsItsInode)
{
    TempDir dir;
    write_file(dir / "lib.a", archive_bytes({mem("a.o", "new", 0100751), mem("e.o", "", 0100600)}));
    write_file(dir / "a.o", "a longer old content");
    chmod((dir / "a.o").c_str(), 0604);
    write_file(dir / "e.o", "will be emptied");
    chmod((dir / "e.o").c_str(), 0666);
    ino_t a_inode = stat_of(dir / "a.o").st_ino;
    ino_t e_inode = stat_of(dir / "e.o").st_ino;
    Ran x = ar(dir, {"-x", "lib.a"});
    EXPECT_EQ(x.r.status, 0) << x.text();
    struct stat a = stat_of(dir / "a.o"), e = stat_of(dir / "e.o");
    EXPECT_EQ(a.st_ino, a_inode);
    EXPECT_EQ(read_file(dir / "a.o"), "new");
    EXPECT_EQ(a.st_mode & 07777, 0751u);
    EXPECT_EQ(e.st_ino, e_inode);
    EXPECT_EQ(e.st_size, 0);
    EXPECT_EQ(e.st_mode & 07777, 0600u);
}

TEST(ArReadExtract, ZeroSizeMemberMakesAnEmptyFile)
{
    TempDir dir;
    write_file(dir / "lib.a", archive_bytes({mem("e.o", "", 0100640), mem("n.o", "N")}));
    Ran x = ar(dir, {"-xv", "lib.a", "e.o"});
    EXPECT_EQ(x.r.status, 0) << x.text();
    EXPECT_EQ(x.r.out, "x - e.o\n");
    EXPECT_EQ(read_file(dir / "e.o"), "");
    EXPECT_EQ(stat_of(dir / "e.o").st_mode & 07777, 0640u);
    EXPECT_FALSE(file_exists(dir / "n.o"));
}

TEST(ArReadExtract, OperandWithDirectoryPartIsThePath)
{
    TempDir dir;
    make_dirs(dir / "sub");
    write_file(dir / "lib.a", archive_bytes({mem("foo.o", "FOO"), mem("bar.o", "BAR")}));
    Ran x = ar(dir, {"-xv", "lib.a", "sub/foo.o"});
    EXPECT_EQ(x.r.status, 0) << x.text();
    EXPECT_EQ(x.r.out, "x - sub/foo.o\n") << x.text();
    EXPECT_EQ(read_file(dir / "sub/foo.o"), "FOO");
    EXPECT_FALSE(file_exists(dir / "foo.o"));

    // A missing directory: a warning, the member skipped, the next served.
    Ran missing = ar(dir, {"-xv", "lib.a", "nodir/foo.o", "bar.o"});
    EXPECT_EQ(missing.r.status, 1) << missing.text();
    EXPECT_EQ(missing.r.out, "x - bar.o\n") << missing.text();
    EXPECT_EQ(missing.r.err, "ar: nodir/foo.o: No such file or directory\n") << missing.text();
    EXPECT_EQ(read_file(dir / "bar.o"), "BAR");
}

// A member whose file cannot be created does not end the walk early: the
// walk goes on, here into a broken header.
TEST(ArReadExtract, FailedCreateDoesNotStopTheWalk)
{
    TempDir dir;
    write_file(dir / "lib.a", with_broken_tail({mem("foo.o", "FOO"), mem("bar.o", "BAR")}));
    Ran x = ar(dir, {"-x", "lib.a", "nodir/foo.o"});
    EXPECT_EQ(x.r.status, 1) << x.text();
    EXPECT_EQ(x.r.err, "ar: nodir/foo.o: No such file or directory\n" + BAD) << x.text();
}

TEST(ArReadExtract, TargetThatCannotBeWrittenIsSkipped)
{
    TempDir dir;
    make_dirs(dir / "a.o");
    write_file(dir / "plain", "p");
    write_file(dir / "lib.a", archive_bytes({mem("a.o", "AAA"), mem("plain/x.o", "X"),
                                             mem("c.o", "CC")}));
    Ran x = ar(dir, {"-xv", "lib.a"});
    EXPECT_EQ(x.r.status, 1) << x.text();
    EXPECT_EQ(x.r.out, "x - c.o\n") << x.text();
    EXPECT_EQ(x.r.err, "ar: a.o: Is a directory\nar: plain/x.o: Not a directory\n") << x.text();
    EXPECT_EQ(read_file(dir / "c.o"), "CC");
}

// A write into the extracted file that fails ends the run under its path.
TEST(ArReadExtract, FailedWriteNamesTheFile)
{
    TempDir dir;
    write_file(dir / "lib.a", archive_bytes({mem("big.o", std::string(5000, 'b'))}));
    RunOptions opt;
    opt.fsize_limit = 4096;
    Ran x = ar(dir, {"-x", "lib.a"}, opt);
    EXPECT_EQ(x.r.status, 1) << x.text();
    EXPECT_EQ(x.r.signal, 0) << x.text();
    EXPECT_EQ(x.r.err, "ar: big.o: File too large\n") << x.text();
}

// An extraction that ends in a fatal report part-way through a member's
// data leaves no partial file: a file the run made is gone, a file that was
// there keeps its inode, bytes, mode and times. Members before it stay
// extracted.
namespace {

struct FailedWriteCase : Labelled {
    bool truncated;  // the archive ends inside big.o's data
    rlim_t limit;
    std::string err;
};

class FailedWrite : public ::testing::TestWithParam<FailedWriteCase> {};

TEST_P(FailedWrite, FailedWriteLeavesNoPartialFile)
{
    const FailedWriteCase &c = GetParam();
    const std::string big = filler(60000, 7);
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "over an existing file" : "new file");
        TempDir dir;
        std::string bytes = archive_bytes({mem("a.o", "AAA", 0100640), mem("big.o", big, 0100644),
                                           mem("c.o", "CC")});
        if (c.truncated)
            bytes = archive_bytes({mem("a.o", "AAA", 0100640)}) +
                    member_bytes(mem("big.o", big)).substr(0, 60 + 30000);
        write_file(dir / "lib.a", bytes);
        const std::string old = filler(8000, 3);
        ino_t inode = 0;
        if (existed) {
            write_file(dir / "big.o", old, 0604);
            set_mtime(dir / "big.o", 1000);
            inode = stat_of(dir / "big.o").st_ino;
        }
        RunOptions opt;
        opt.fsize_limit = c.limit;
        Ran x = ar(dir, {"-x", "lib.a"}, opt);
        EXPECT_EQ(x.r.status, 1) << x.text();
        EXPECT_EQ(x.r.signal, 0) << x.text();
        EXPECT_EQ(x.r.err, c.err) << x.text();
        EXPECT_EQ(read_file(dir / "a.o"), "AAA");
        EXPECT_FALSE(file_exists(dir / "c.o"));
        if (!existed) {
            EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.o", "lib.a"}));
            continue;
        }
        struct stat st = stat_of(dir / "big.o");
        EXPECT_EQ(st.st_ino, inode);
        EXPECT_TRUE(read_file(dir / "big.o") == old) << "big.o not put back";
        EXPECT_EQ(st.st_mode & 07777, 0604u);
        EXPECT_EQ(st.st_mtime, 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ArReadExtract, FailedWrite,
    ::testing::Values(FailedWriteCase{"FileSizeLimit", false, 16384, "ar: big.o: File too large\n"},
                      FailedWriteCase{"ArchiveCutShort", true, RLIM_INFINITY, BAD}),
    ByLabel());

}  // namespace

// A signal that arrives while a member is written takes effect once its
// file is whole: the member in progress is complete with its mode, and no
// later member is begun. The signal is injected at the first write of
// big.o's data.
TEST(ArReadExtract, SignalDuringAMemberEndsTheRunWithTheFileWhole)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const std::string big = filler(60000, 9);
    for (const char *sig : {"SIGINT", "SIGTERM", "SIGHUP"}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        write_file(dir / "lib.a", archive_bytes({mem("a.o", "AAA"), mem("big.o", big, 0100751),
                                                 mem("c.o", "CC")}));
        Ran r = traced_ar(
            Strace().log(dir / "log").path(dir / "big.o").signal_at("write,pwrite64", sig, 1), dir,
            {"-x", "lib.a"});
        // strace ends as its tracee did: killed by the same signal.
        EXPECT_NE(r.r.status, 0) << r.text();
        EXPECT_NE(read_file(dir / "log").find("+++ killed by " + std::string(sig)),
                  std::string::npos)
            << read_file(dir / "log");
        EXPECT_TRUE(read_file(dir / "big.o") == big) << "big.o is not whole";
        EXPECT_EQ(stat_of(dir / "big.o").st_mode & 07777, 0751u);
        EXPECT_FALSE(file_exists(dir / "c.o"));
    }
}

// The open of a FIFO that stands at a member's name waits for a reader; a
// signal then still ends the run (nothing has been changed yet), rather than
// being held back behind a wait that may never end. The signal comes at
// the plain open that follows the exclusive create.
TEST(ArReadExtract, SignalEndsTheWaitOfAnOpenOfAFifo)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    write_file(dir / "lib.a", archive_bytes({mem("a.o", "AAA")}));
    ASSERT_EQ(mkfifo((dir / "a.o").c_str(), 0644), 0);
    std::vector<std::string> argv = Strace().log(dir / "log").path("a.o")
                                        .signal_at("openat", "SIGINT", 2)
                                        .command(ar_command({"-x", "lib.a"}));
    argv.insert(argv.begin(), {"/usr/bin/timeout", "-s", "KILL", "20"});
    RunOptions opt;
    opt.cwd = dir.path();
    RunResult r = run(argv, opt);
    std::string log = read_file(dir / "log");
    // The plain open (without O_CREAT; O_LARGEFILE shows on 32-bit x86) was
    // waiting when the signal came.
    bool waited = false;
    for (const std::string &line : split_lines(log))
        waited = waited || (line.find("O_CREAT") == std::string::npos &&
                            line.find("= ? ERESTARTSYS") != std::string::npos);
    EXPECT_TRUE(waited) << log;
    EXPECT_NE(log.find("+++ killed by SIGINT"), std::string::npos) << describe(argv, r) << log;
}

// A mode or times that cannot be set: a warning, the file stays as written,
// the next member is still extracted, the result is 1. Faults injected with
// strace into every call of the kind.
namespace {

struct UnsetCase : Labelled {
    const char *calls;
    const char *flags;
    std::string err;
};

class CannotBeSet : public ::testing::TestWithParam<UnsetCase> {};

TEST_P(CannotBeSet, ModeOrTimesThatCannotBeSet)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const UnsetCase &c = GetParam();
    TempDir dir;
    write_file(dir / "lib.a", archive_bytes({mem("a.o", "AAA", 0100751, 1000),
                                             mem("b.o", "BB", 0100751, 1000)}));
    Ran ran = traced_ar(
        Strace().log(dir / "log").trace(c.calls).inject(std::string(c.calls) + ":error=EPERM"),
        dir, {c.flags, "lib.a"});
    const RunResult &r = ran.r;
    EXPECT_EQ(r.status, 1) << ran.text();
    EXPECT_EQ(r.err, c.err) << ran.text();
    EXPECT_EQ(read_file(dir / "a.o"), "AAA");
    EXPECT_EQ(read_file(dir / "b.o"), "BB");
}

INSTANTIATE_TEST_SUITE_P(
    ArReadExtract, CannotBeSet,
    ::testing::Values(UnsetCase{"Mode", "fchmod", "-x",
                                "ar: chmod: a.o: Operation not permitted\n"
                                "ar: chmod: b.o: Operation not permitted\n"},
                      UnsetCase{"Times", "utimes,utimensat", "-xo",
                                "ar: utimes: a.o: Operation not permitted\n"
                                "ar: utimes: b.o: Operation not permitted\n"}),
    ByLabel());

}  // namespace

// ---------------------------------------------------------------------------
// Names from the archive that would leave the working directory.

TEST(ArReadUnsafe, AbsoluteAndDotDotNamesAreNotExtracted)
{
    TempDir top;
    make_dirs(top / "work/a");
    make_dirs(top / "work/sub");
    const std::string work = top / "work";
    const std::string absolute = top / "abs.o";
    write_file(work + "/lib.a",
               archive_bytes({mem(absolute, "abs"), mem("ok.o", "ok"), mem("../up.o", "up"),
                              mem("a/../b.o", "b"), mem("..", "dd"), mem("a/..", "ad"),
                              mem("sub/../../y.o", "y"), mem("a..b", "safe1"),
                              mem("..c", "safe2"), mem("sub/in.o", "safe3")}));
    Ran x = ar_at(work, {"-xv", "lib.a"});
    EXPECT_EQ(x.r.status, 1) << x.text();
    EXPECT_EQ(x.r.out, "x - ok.o\nx - a..b\nx - ..c\nx - sub/in.o\n") << x.text();
    EXPECT_EQ(x.r.err, "ar: " + absolute + ": unsafe member name, not extracted\n"
                       "ar: ../up.o: unsafe member name, not extracted\n"
                       "ar: a/../b.o: unsafe member name, not extracted\n"
                       "ar: ..: unsafe member name, not extracted\n"
                       "ar: a/..: unsafe member name, not extracted\n"
                       "ar: sub/../../y.o: unsafe member name, not extracted\n")
        << x.text();
    EXPECT_FALSE(file_exists(absolute));
    EXPECT_FALSE(file_exists(top / "up.o"));
    EXPECT_FALSE(file_exists(work + "/b.o"));
    EXPECT_FALSE(file_exists(top / "y.o"));
    EXPECT_EQ(read_file(work + "/ok.o"), "ok");
    EXPECT_EQ(read_file(work + "/a..b"), "safe1");
    EXPECT_EQ(read_file(work + "/..c"), "safe2");
    EXPECT_EQ(read_file(work + "/sub/in.o"), "safe3");

    // Listing and printing show such names like any other.
    Ran t = ar_at(work, {"-t", "lib.a", "../up.o"});
    EXPECT_EQ(t.r.status, 1) << t.text();  // operands match by their last part only
    Ran all = ar_at(work, {"-t", "lib.a"});
    EXPECT_EQ(all.r.status, 0) << all.text();
    EXPECT_NE(all.r.out.find("../up.o\n"), std::string::npos) << all.text();
}

// An operand the user typed is the path to write, directories and all.
TEST(ArReadUnsafe, OperandsAreUsedAsTyped)
{
    TempDir top;
    make_dirs(top / "work");
    const std::string work = top / "work";
    write_file(work + "/lib.a", archive_bytes({mem("x.o", "X"), mem("y.o", "Y")}));
    Ran x = ar_at(work, {"-xv", "lib.a", "../x.o", top / "y.o"});
    EXPECT_EQ(x.r.status, 0) << x.text();
    EXPECT_EQ(x.r.out, "x - ../x.o\nx - " + (top / "y.o") + "\n") << x.text();
    EXPECT_EQ(x.r.err, "") << x.text();
    EXPECT_EQ(read_file(top / "x.o"), "X");
    EXPECT_EQ(read_file(top / "y.o"), "Y");
}

// ---------------------------------------------------------------------------
// Standard output that cannot be written makes the run fail.

namespace {

struct FullCase : Labelled {
    std::vector<std::string> args;
    int status;
    std::string err;
};

const std::string FULL = "ar: stdout: No space left on device\n";

// a.o, and e.o without data.
std::string with_an_empty_member()
{
    return archive_bytes({mem("a.o", "AAA"), mem("e.o", "")});
}

class FullStdout : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullStdout, FullDeviceFailsTheRun)
{
    const FullCase &c = GetParam();
    TempDir work;
    write_file(work / "lib.a", with_an_empty_member());
    RunOptions opt;
    opt.stdout_path = "/dev/full";
    Ran r = ar(work, c.args, opt);
    EXPECT_EQ(r.r.status, c.status) << r.text();
    EXPECT_EQ(r.r.err, c.err) << r.text();
}

INSTANTIATE_TEST_SUITE_P(
    ArReadStdout, FullStdout,
    ::testing::Values(FullCase{"List", {"-t", "lib.a"}, 1, FULL},
                      FullCase{"LongList", {"-tv", "lib.a"}, 1, FULL},
                      FullCase{"Print", {"-p", "lib.a"}, 1, FULL},
                      FullCase{"PrintVerbose", {"-pv", "lib.a"}, 1, FULL},
                      FullCase{"PrintTheEmptyMemberVerbose", {"-pv", "lib.a", "e.o"}, 1, FULL},
                      FullCase{"ExtractVerbose", {"-xv", "lib.a"}, 1, FULL},
                      // Nothing to write: nothing fails.
                      FullCase{"PrintTheEmptyMember", {"-p", "lib.a", "e.o"}, 0, ""},
                      FullCase{"Extract", {"-x", "lib.a"}, 0, ""},
                      // A failed operation keeps its own report.
                      FullCase{"ListAMissingOperand", {"-t", "lib.a", "a.o", "q.o"}, 1,
                               "ar: q.o: not found in archive\n"}),
    ByLabel());

}  // namespace

// Extraction itself is done before the progress lines fail.
TEST(ArReadStdout, ExtractionIsDoneBeforeTheProgressLinesFail)
{
    TempDir work;
    write_file(work / "lib.a", with_an_empty_member());
    RunOptions opt;
    opt.stdout_path = "/dev/full";
    Ran x = ar(work, {"-xv", "lib.a"}, opt);
    EXPECT_EQ(x.r.status, 1) << x.text();
    EXPECT_EQ(x.r.err, "ar: stdout: No space left on device\n") << x.text();
    EXPECT_EQ(read_file(work / "a.o"), "AAA");
    ASSERT_TRUE(file_exists(work / "e.o"));
    EXPECT_EQ(read_file(work / "e.o"), "");
}

// With -s the listing is checked before ranlib runs: a listing that was
// lost is a failure, and ranlib does not run after it.
TEST(ArReadStdout, FullDeviceBeforeTheRanlibStep)
{
    TempDir dir;
    install_standin(dir.path(), ranlib_relative_path());
    write_file(dir / "lib.a", archive_bytes({mem("a.o", "A")}));
    RunOptions opt;
    opt.env = {"STANDIN_LOG=" + (dir / "ranlib.log")};
    opt.stdout_path = "/dev/full";
    Ran full = ar(dir, {"-ts", "lib.a"}, opt);
    EXPECT_EQ(full.r.status, 1) << full.text();
    EXPECT_EQ(full.r.err, "ar: stdout: No space left on device\n") << full.text();
    EXPECT_FALSE(file_exists(dir / "ranlib.log"));

    opt.stdout_path.clear();
    Ran ok = ar(dir, {"-ts", "lib.a"}, opt);
    EXPECT_EQ(ok.r.status, 0) << ok.text();
    EXPECT_EQ(ok.r.out, "a.o\n") << ok.text();
    EXPECT_EQ(read_file(dir / "ranlib.log"),
              ranlib_relative_path().insert(0, "./") + "\n-f\nlib.a\n--\n");
}

TEST(ArReadStdout, EmptyArchiveListsToFullDevice)
{
    TempDir dir;
    write_file(dir / "lib.a", MAGIC);
    RunOptions opt;
    opt.stdout_path = "/dev/full";
    Ran r = ar(dir, {"-tv", "lib.a"}, opt);
    EXPECT_EQ(r.r.status, 0) << r.text();
    EXPECT_EQ(r.r.err, "") << r.text();
}

// ---------------------------------------------------------------------------
// Every prefix of a valid archive: status 0 or 1, one diagnostic at most,
// never a signal; exactly which prefixes fail follows from where the cut is.

TEST(ArReadTruncation, EveryPrefixOfAValidArchive)
{
    const std::vector<Member> members = {mem("a.o", "AAA"),
                                         mem("abcdefghijklmnopq.o", "0123456789"),
                                         mem("e.o", ""), mem("c.o", "CC"), mem("d.o", "D")};
    const std::string full = archive_bytes(members);
    struct Span {
        size_t start, named, data_end, end;  // header, behind the name, behind data, behind pad
        std::string name, data;
    };
    std::vector<Span> spans;
    size_t at = 8;
    for (const Member &m : members) {
        std::string bytes = member_bytes(m);
        size_t area = m.name.size() > 16 ? (m.name.size() + 3) / 4 * 4 : 0;
        spans.push_back({at, at + 60 + area, at + 60 + area + m.data.size(), at + bytes.size(),
                         m.name, m.data});
        at += bytes.size();
    }
    ASSERT_EQ(at, full.size());

    TempDir dir;
    for (size_t len = 0; len < full.size(); ++len) {
        SCOPED_TRACE("prefix of " + std::to_string(len) + " bytes");
        write_file(dir / "lib.a", full.substr(0, len));
        // Printing and extraction need every member whole; the listing only
        // its header and name, since it seeks past the data.
        bool at_boundary = len >= 8;
        bool list_ok = len >= 8;
        std::string names, data;
        for (const Span &s : spans) {
            if (len > s.start && len < s.end) {
                at_boundary = false;
                if (len < s.named)
                    list_ok = false;
            }
            if (len >= s.named)
                names += s.name + "\n";
            if (len > s.named)
                data += s.data.substr(0, std::min(len, s.data_end) - s.named);
        }

        Ran t = ar(dir, {"-t", "lib.a"});
        EXPECT_EQ(t.r.signal, 0) << t.text();
        EXPECT_EQ(t.r.status, list_ok ? 0 : 1) << t.text();
        EXPECT_EQ(t.r.err, list_ok ? "" : BAD) << t.text();
        EXPECT_EQ(t.r.out, len < 8 ? "" : names) << t.text();

        Ran p = ar(dir, {"-p", "lib.a"});
        EXPECT_EQ(p.r.signal, 0) << p.text();
        EXPECT_EQ(p.r.status, at_boundary ? 0 : 1) << p.text();
        EXPECT_EQ(p.r.err, at_boundary ? "" : BAD) << p.text();
        EXPECT_EQ(p.r.out, len < 8 ? "" : data) << p.text();

        TempDir work;
        write_file(work / "lib.a", full.substr(0, len));
        Ran x = ar(work, {"-x", "lib.a"});
        EXPECT_EQ(x.r.signal, 0) << x.text();
        EXPECT_EQ(x.r.status, at_boundary ? 0 : 1) << x.text();
        EXPECT_EQ(x.r.err, at_boundary ? "" : BAD) << x.text();
    }
}

// Every byte of a valid archive replaced in turn by a few telling values:
// listing and printing either succeed or stop with the one format error.
TEST(ArReadTruncation, EveryByteCorrupted)
{
    const std::string full =
        archive_bytes({mem("a.o", "AAA"), mem("abcdefghijklmnopq.o", "0123456789"),
                       mem("c.o", "CC")});
    TempDir dir;
    for (size_t at = 0; at < full.size(); ++at) {
        for (char value : {' ', '9', '-', '\0'}) {
            if (full[at] == value)
                continue;
            std::string bytes = full;
            bytes[at] = value;
            write_file(dir / "lib.a", bytes);
            for (const char *op : {"-tv", "-p"}) {
                Ran r = ar(dir, {op, "lib.a"});
                SCOPED_TRACE("byte " + std::to_string(at) + " set to " +
                             std::to_string(static_cast<int>(value)));
                ASSERT_EQ(r.r.signal, 0) << r.text();
                ASSERT_TRUE(r.r.status == 0 || r.r.status == 1) << r.text();
                ASSERT_EQ(r.r.err, r.r.status == 0 ? "" : BAD) << r.text();
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The operand matching, called directly.

namespace {

// Sets the current member's name and the option set for one test, and puts
// both back afterwards.
class OperandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_options_ = ar_options;
        saved_header_ = member_header;
    }
    void TearDown() override
    {
        ar_options = saved_options_;
        member_header = saved_header_;
    }
    void member(const char *name)
    {
        snprintf(member_header.member_name, sizeof member_header.member_name, "%s", name);
        member_header.name_length = static_cast<int32_t>(strlen(member_header.member_name));
    }

private:
    ArOptions saved_options_ = 0;
    MemberHeader saved_header_{};
};

}  // namespace

using ArReadOperandUnit = OperandTest;

// Thousands of operands, many of one name: each member takes the first
// operand naming it, in list order, and the leftovers keep their order.
TEST_F(ArReadOperandUnit, ManyOperandsAreTakenInListOrder)
{
    ar_options = 0;
    std::vector<std::string> words;
    for (int i = 0; i < 3000; ++i)
        words.push_back(i % 3 == 0 ? "dir" + std::to_string(i) + "/same.o"
                                   : "n" + std::to_string(i) + ".o");
    std::vector<char *> list;
    for (std::string &w : words)
        list.push_back(&w[0]);
    list.push_back(nullptr);
    member("same.o");
    for (int i = 0; i < 3000; i += 3)
        ASSERT_EQ(take_operand(list.data()), words[static_cast<size_t>(i)].c_str());
    EXPECT_EQ(take_operand(list.data()), nullptr);
    member("n2999.o");
    EXPECT_EQ(take_operand(list.data()), words[2999].c_str());
    operands_settle(list.data());
    size_t k = 0;
    for (int i = 0; i < 2999; ++i) {
        if (i % 3 != 0) {
            ASSERT_STREQ(list[k++], words[static_cast<size_t>(i)].c_str());
        }
    }
    EXPECT_EQ(list[k], nullptr);
}

namespace {

struct MatchCase : Labelled {
    const char *member;
    const char *operand;
    bool truncate;
    bool matches;
};

class OperandName : public OperandTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(OperandName, NameMatchesTable)
{
    const MatchCase &c = GetParam();
    member(c.member);
    ar_options = c.truncate ? static_cast<ArOptions>(OPT_TRUNCATE) : 0u;
    EXPECT_EQ(name_matches(c.operand), c.matches)
        << c.member << " vs " << c.operand << (c.truncate ? " under -T" : "");
}

INSTANTIATE_TEST_SUITE_P(
    ArReadOperandUnit, OperandName,
    ::testing::Values(
        MatchCase{"TheSameName", "a.o", "a.o", false, true},
        MatchCase{"APathToIt", "a.o", "dir/sub/a.o", false, true},
        MatchCase{"ALongerName", "a.o", "a.o.x", false, false},
        MatchCase{"ALongerNameUnderT", "a.o", "a.o.x", true, false},
        MatchCase{"AShorterNameUnderT", "a.o", "a.", true, false},
        MatchCase{"ATrailingSlash", "a.o", "a.o/", false, false},
        MatchCase{"AnotherCase", "a.o", "A.o", false, false},
        MatchCase{"ACutMember", "abcdefghijklmno", "abcdefghijklmnopq.o", false, false},
        MatchCase{"ACutMemberUnderT", "abcdefghijklmno", "abcdefghijklmnopq.o", true, true},
        MatchCase{"ALongMemberOfTheSameFifteenUnderT", "abcdefghijklmnoXYZ",
                  "abcdefghijklmnopq.o", true, true},
        MatchCase{"TheSameLongName", "abcdefghijklmnoXYZ", "abcdefghijklmnoXYZ", false, true},
        MatchCase{"FourteenAgainstFifteenUnderT", "abcdefghijklmn", "abcdefghijklmno", true,
                  false},
        MatchCase{"AMemberWithATrailingSlash", "foo.o/", "foo.o", false, false}),
    ByLabel());

}  // namespace

TEST_F(ArReadOperandUnit, ReportMissingWarnsForEachLeftInOrder)
{
    char a[] = "a.o", b[] = "sub/b.o";
    char *list[] = {a, b, nullptr};
    testing::internal::CaptureStderr();
    report_missing(list);
    std::string err = testing::internal::GetCapturedStderr();
    std::string me = program_invocation_short_name;
    EXPECT_EQ(err, me + ": a.o: not found in archive\n" + me + ": sub/b.o: not found in archive\n");

    char *none[] = {nullptr};
    testing::internal::CaptureStderr();
    report_missing(none);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
