// The member header as the writer formats it and the reader reads it: the
// worked examples, the variants other writers make, fields out of range
// (clamped or refused) and every numeric field read as strtol would read it.
// Archives are built byte by byte (tests/fixture.h) and the programs run
// black-box in a temporary directory.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ar/base/format.h"
#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

// A header field's value as strtol reads the field alone (white space,
// a sign, digits up to the first other byte), kept within 32 bits.
long long strtol_field(const char *at, int width, int base)
{
    std::string text(at, static_cast<size_t>(width));
    long long v = strtoll(text.c_str(), nullptr, base);
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v;
}

// Every numeric field of many headers, from a few hand-picked ones and
// random bytes that favour digits, parses as strtol would read it.
TEST(HeaderParse, FieldsReadAsStrtolWould)
{
    // date (12), uid (6), gid (6), mode (8), size (10)
    const std::vector<std::vector<std::string>> picked = {
        {"1700000000", "0", "0", "100644", "1"},
        {"999999999999", "123456", "123456", "77777777", "9999999999"},
        {"+12", "-5", "\t7", "0008", "2147483648"},
        {"12345678", "12345678", "1234", "5678", "0000000001"},
        {"123456781234", "561234", "561234", "56781234", "5678"},
        {"-2147483649", "000000", "999999", "17777777", "10x"},
        {" 1", "", "  ", "+", "-"},
    };
    const char alphabet[] = "0123456789012345678901234567890123456789 +-9x\t";
    unsigned seed = 7;
    for (int i = 0; i < 20000 + static_cast<int>(picked.size()); ++i) {
        std::string raw;
        if (i < static_cast<int>(picked.size())) {
            const std::vector<std::string> &f = picked[static_cast<size_t>(i)];
            raw = field("m.o", 16) + field(f[0], 12) + field(f[1], 6) + field(f[2], 6) +
                  field(f[3], 8) + field(f[4], 10) + "`\n";
        } else {
            raw = "m.o             ";
            while (raw.size() < 58) {
                seed = seed * 1103515245u + 12345u;
                raw += alphabet[(seed >> 16) % (sizeof alphabet - 1)];
            }
            raw += "`\n";
        }
        ASSERT_EQ(raw.size(), 60u) << i;
        MemberHeader h;
        int rc = header_parse(raw.data(), &h);
        SCOPED_TRACE(raw);
        MemberFields f = header_fields(h);
        EXPECT_EQ(f.date, strtol_field(raw.data() + 16, 12, 10));
        EXPECT_EQ(f.uid, strtol_field(raw.data() + 28, 6, 10));
        EXPECT_EQ(f.gid, strtol_field(raw.data() + 34, 6, 10));
        EXPECT_EQ(f.mode, static_cast<uint16_t>(strtol_field(raw.data() + 40, 8, 8)));
        long long size = strtol_field(raw.data() + 48, 10, 10);
        EXPECT_EQ(h.data_size, size);
        EXPECT_EQ(rc, size < 0 ? -1 : 0);
        if (rc == 0) {
            EXPECT_STREQ(h.member_name, "m.o");
            EXPECT_EQ(h.name_length, 3);
        }
    }
}

// A short name ends at its last byte that is no space, or sooner at a NUL.
TEST(HeaderParse, ShortNameEndsAtItsLastByteThatIsNoSpace)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a", "a"},
        {"a b", "a b"},
        {"abcdefg h", "abcdefg h"},
        {"abcdefghijklmnop", "abcdefghijklmnop"},
        {"abcdefghijklmno ", "abcdefghijklmno"},
        {"abcdefgh", "abcdefgh"},
        {"abcdefg", "abcdefg"},
        {std::string("ab\0cd", 5), "ab"},
        {std::string("abcdefghijk\0mn", 15), "abcdefghijk"},
        {"a\t", "a\t"},
    };
    for (const auto &c : cases) {
        std::string raw = field(c.first, 16) + field("1", 12) + field("0", 6) + field("0", 6) +
                          field("644", 8) + field("1", 10) + "`\n";
        MemberHeader h;
        ASSERT_EQ(header_parse(raw.data(), &h), 0) << c.second;
        EXPECT_EQ(std::string(h.member_name), c.second);
        EXPECT_EQ(h.name_length, static_cast<int32_t>(c.second.size())) << c.second;
    }
}


std::string with_field(std::string h, size_t at, const std::string &text)
{
    h.replace(at, text.size(), text);
    return h;
}

}  // namespace

// ---------------------------------------------------------------------------
// The worked examples of the header format, read back.

TEST(HeaderFormat, WorkedExampleHeadersReadBack)
{
    TempDir dir;
    const std::string data(123, 'q');
    // Tuesday 5 March 2024, 09:07:00 UTC.
    const std::string short_header =
        "foo.o           1709629620  501   20    100644  123       `\n";
    const std::string long_header =
        "#1/20           1709629620  501   20    100644  143       `\n";
    ASSERT_EQ(short_header.size(), 60u);
    ASSERT_EQ(short_header, header("foo.o", 1709629620, 501, 20, 0100644, 123));
    std::string bytes = std::string(MAGIC) + short_header + data + "\n" + long_header +
                        "abcdefghijklmnopq.o" + std::string(1, '\0') + data + "\n";
    write_file(dir / "lib.a", bytes);

    Ran t = ar(dir, {"-t", "lib.a"});
    EXPECT_EQ(t.r.status, 0) << t.text();
    EXPECT_EQ(t.r.out, "foo.o\nabcdefghijklmnopq.o\n") << t.text();
    EXPECT_EQ(t.r.err, "") << t.text();

    Ran tv = ar(dir, {"-tv", "lib.a"});
    EXPECT_EQ(tv.r.status, 0) << tv.text();
    EXPECT_EQ(tv.r.out,
              "xxxxxxxxx    501/20          123 Mar  5 09:07 2024 foo.o\n"
              "xxxxxxxxx    501/20          123 Mar  5 09:07 2024 abcdefghijklmnopq.o\n")
        << tv.text();

    Ran p = ar(dir, {"-p", "lib.a"});
    EXPECT_EQ(p.r.status, 0) << p.text();
    EXPECT_EQ(p.r.out, data + data) << p.text();

    Ran x = ar(dir, {"-x", "lib.a"});
    EXPECT_EQ(x.r.status, 0) << x.text();
    EXPECT_EQ(x.r.err, "") << x.text();
    for (const char *name : {"foo.o", "abcdefghijklmnopq.o"}) {
        EXPECT_EQ(read_file(dir / name), data) << name;
        struct stat st;
        ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
    }
}

// Header oddities that the reader accepts, each seen through -tv and -p.
namespace {

struct VariantCase : Labelled {
    std::string member;  // header and what follows it
    std::string listing;
    std::string printed;
};

std::vector<VariantCase> header_variants()
{
    const std::string name255(255, 'n');
    return {
        {"NumericFieldsOfSpacesReadAsZero",
         field("z.o", 16) + std::string(42, ' ') + "`\n",
         "xxxxxxxxx      0/0             0 Jan  1 00:00 1970 z.o\n", ""},
        {"CharactersAfterTheDigitsAreIgnored",
         with_field(header("t.o", 86400, 7, 8, 0100644, 0), 48, "3abc") + "abc\n",
         "xxxxxxxxx      7/8             3 Jan  2 00:00 1970 t.o\n", "abc"},
        {"TrailingSlashStaysPartOfAShortName",
         header("foo.o/", 0, 0, 0, 0100644, 2) + "hi",
         "xxxxxxxxx      0/0             2 Jan  1 00:00 1970 foo.o/\n", "hi"},
        {"ASixteenCharacterNameFillsTheField",
         header("abcdefghijklmnop", 0, 0, 0, 0100644, 1) + "Z\n",
         "xxxxxxxxx      0/0             1 Jan  1 00:00 1970 abcdefghijklmnop\n", "Z"},
        {"InnerSpacesOfAShortNameStay",
         header("a b.o", 0, 0, 0, 0100644, 0),
         "xxxxxxxxx      0/0             0 Jan  1 00:00 1970 a b.o\n", ""},
        {"ALongNameOf255Bytes",
         header("#1/255", 0, 0, 0, 0100644, 257) + name255 + "ok\n",
         "xxxxxxxxx      0/0             2 Jan  1 00:00 1970 " + name255 + "\n", "ok"},
        {"ALongNamesZeroFillIsDropped",
         header("#1/8", 0, 0, 0, 0100644, 9) + std::string("a b.o\0\0\0", 8) + "X\n",
         "xxxxxxxxx      0/0             1 Jan  1 00:00 1970 a b.o\n", "X"},
        {"ALongNameLengthWithASignAndBlanks",
         header("#1/ +4", 0, 0, 0, 0100644, 5) + "abcdE\n",
         "xxxxxxxxx      0/0             1 Jan  1 00:00 1970 abcd\n", "E"},
        {"AnOddLongNameLengthOfAnotherWriter",
         header("#1/3", 0, 0, 0, 0100644, 5) + "abcDE\n",
         "xxxxxxxxx      0/0             2 Jan  1 00:00 1970 abc\n", "DE"},
        // Regression: the pad byte behind an odd name area was not consumed
        // for a member without data, so the next header was read one byte off.
        {"AnOddLongNameLengthAndNoData",
         header("#1/3", 0, 0, 0, 0100644, 3) + "abc\n",
         "xxxxxxxxx      0/0             0 Jan  1 00:00 1970 abc\n", ""},
        {"ASizeFieldEqualToTheLongNamesLength",
         header("#1/20", 0, 0, 0, 0100644, 20) + "abcdefghijklmnopqrst",
         "xxxxxxxxx      0/0             0 Jan  1 00:00 1970 abcdefghijklmnopqrst\n", ""},
        {"IdsBeyond16BitsAreReadWholeANegativeDate",
         header("big", -1, 0, 0, 0100644, 0) .replace(28, 12, "123456654321"),
         "xxxxxxxxx 123456/654321        0 Dec 31 23:59 1969 big\n", ""},
        // Numeric fields read as strtol reads them: leading white space of
        // every kind, one sign, digits up to the first other byte.
        {"WhiteSpaceOfEveryKindThenASignAndDigits",
         header("w.o", 0, 0, 0, 0100644, 0)
             .replace(16, 12, "+86399      ")
             .replace(28, 12, std::string("\t\n\v\f\r7 -12  ", 12)),
         "xxxxxxxxx      7/-12           0 Jan  1 23:59 1970 w.o\n", ""},
        {"ASignWithoutDigitsOrABlankBehindTheSignReadsAsZero",
         header("s.o", 0, 0, 0, 0100644, 0)
             .replace(16, 12, "--5         ")
             .replace(28, 12, "+     - 5   "),
         "xxxxxxxxx      0/0             0 Jan  1 00:00 1970 s.o\n", ""},
        {"ANulEndsAField",
         with_field(header("n.o", 0, 0, 0, 0100644, 0), 48, std::string("1\0" "9", 3)) + "N\n",
         "xxxxxxxxx      0/0             1 Jan  1 00:00 1970 n.o\n", "N"},
        {"AnyPadByteValueIsSkipped",
         header("p.o", 0, 0, 0, 0100644, 1) + "P" + "#",
         "xxxxxxxxx      0/0             1 Jan  1 00:00 1970 p.o\n", "P"},
    };
}

class HeaderVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(HeaderVariant, AcceptedHeaderVariants)
{
    const VariantCase &c = GetParam();
    TempDir dir;
    // A second member proves the reader stands at the next header.
    std::string tail = header("end.o", 0, 0, 0, 0100644, 4) + "END!";
    write_file(dir / "lib.a", std::string(MAGIC) + c.member + tail);
    Ran tv = ar(dir, {"-tv", "lib.a"});
    EXPECT_EQ(tv.r.status, 0) << tv.text();
    EXPECT_EQ(tv.r.out, c.listing + "xxxxxxxxx      0/0             4 Jan  1 00:00 1970 end.o\n")
        << tv.text();
    Ran p = ar(dir, {"-p", "lib.a"});
    EXPECT_EQ(p.r.status, 0) << p.text();
    EXPECT_EQ(p.r.out, c.printed + "END!") << p.text();
}

INSTANTIATE_TEST_SUITE_P(HeaderFormat, HeaderVariant, ::testing::ValuesIn(header_variants()),
                         ByLabel());

}  // namespace

// A member of another writer with an odd name area and no data keeps its
// pad byte through extraction and through a rewrite that copies it.
TEST(HeaderFormat, OddNameAreaWithoutDataKeepsItsPadByte)
{
    TempDir dir;
    const std::string odd = header("#1/3", 0, 0, 0, 0100644, 3) + "abc\n";
    write_file(dir / "lib.a", std::string(MAGIC) + odd + header("n.o", 0, 0, 0, 0100644, 2) + "NN");
    Ran x = ar(dir, {"-xv", "lib.a"});
    EXPECT_EQ(x.r.status, 0) << x.text();
    EXPECT_EQ(x.r.out, "x - abc\nx - n.o\n") << x.text();
    EXPECT_EQ(read_file(dir / "abc"), "");
    EXPECT_EQ(read_file(dir / "n.o"), "NN");
    Ran d = ar(dir, {"-dS", "lib.a", "n.o"});
    EXPECT_EQ(d.r.status, 0) << d.text();
    EXPECT_EQ(hex(read_file(dir / "lib.a")), hex(std::string(MAGIC) + odd));
}

// The mode field is octal and only its low 16 bits are kept; extraction
// applies the permission bits of what is left.
TEST(HeaderFormat, ModeKeepsLowSixteenBits)
{
    TempDir dir;
    write_file(dir / "lib.a", std::string(MAGIC) + header("m.o", 0, 0, 0, 01100751, 0));
    Ran x = ar(dir, {"-x", "lib.a"});
    ASSERT_EQ(x.r.status, 0) << x.text();
    struct stat st;
    ASSERT_EQ(stat((dir / "m.o").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
}

// A size field beyond the signed 32-bit range reads as its largest value.
TEST(HeaderFormat, HugeSizeFieldIsClampedWhenRead)
{
    TempDir dir;
    write_file(dir / "lib.a",
               std::string(MAGIC) +
                   with_field(header("h.o", 0, 0, 0, 0100644, 0), 48, "9999999999"));
    Ran tv = ar(dir, {"-tv", "lib.a"});
    EXPECT_EQ(tv.r.status, 0) << tv.text();
    EXPECT_EQ(tv.r.out, "xxxxxxxxx      0/0      2147483647 Jan  1 00:00 1970 h.o\n") << tv.text();
}

// ---------------------------------------------------------------------------
// Members as the writer formats them, compared with bytes built here.

namespace {

// Points this process's TMPDIR (where TempDir makes its directories) at dir
// for one scope; null leaves it alone.
class TmpdirOverride {
public:
    explicit TmpdirOverride(const char *dir)
    {
        const char *old = getenv("TMPDIR");
        had_ = old != nullptr;
        saved_ = had_ ? old : "";
        active_ = dir != nullptr;
        if (active_)
            setenv("TMPDIR", dir, 1);
    }
    ~TmpdirOverride()
    {
        if (!active_)
            return;
        if (had_)
            setenv("TMPDIR", saved_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    TmpdirOverride(const TmpdirOverride &) = delete;
    TmpdirOverride &operator=(const TmpdirOverride &) = delete;

private:
    bool active_ = false;
    bool had_ = false;
    std::string saved_;
};

// A file in dir with the given data, permissions and modification time;
// returns the Member that the writer should make of it.
Member make_source(const TempDir &dir, const std::string &path, const std::string &data,
                   unsigned perms = 0644, long date = 1700000000)
{
    write_file(dir / path, data);
    chmod((dir / path).c_str(), perms);
    set_mtime(dir / path, date);
    struct stat st;
    stat((dir / path).c_str(), &st);
    Member m;
    size_t slash = path.rfind('/');
    m.name = slash == std::string::npos ? path : path.substr(slash + 1);
    m.data = data;
    m.date = date;
    m.uid = st.st_uid & 0xffff;
    m.gid = st.st_gid & 0xffff;
    m.mode = st.st_mode & 0xffff;
    return m;
}

}  // namespace

TEST(HeaderWrite, ThreeHeaderFormsByteForByte)
{
    TempDir dir;
    make_dirs(dir / "sub");
    std::vector<Member> expected = {
        make_source(dir, "foo.o", std::string(123, 'f')),             // short, odd: pad
        make_source(dir, "even.o", "1234"),                          // short, even: no pad
        make_source(dir, "abcdefghijklmnop", "16", 0600),            // 16 characters: short
        make_source(dir, "abcdefghijklmnopq", "odd", 0755),          // 17: #1/20, 3 zeros, pad
        make_source(dir, "abcdefghijklmnopqrst", "20"),              // 20: #1/20, no zeros
        make_source(dir, "a b.o", "sp"),                             // space: #1/8
        make_source(dir, "abcdefghijklmnopq.o", std::string(123, 'g')),  // #1/20, size 143
        make_source(dir, "empty.o", ""),                             // size 0: no pad
        make_source(dir, "sub/inner.o", "in"),                       // named by its last part
    };
    std::vector<std::string> args = {"-qcS", "lib.a"};
    for (const char *p : {"foo.o", "even.o", "abcdefghijklmnop", "abcdefghijklmnopq",
                          "abcdefghijklmnopqrst", "a b.o", "abcdefghijklmnopq.o", "empty.o",
                          "sub/inner.o"})
        args.push_back(p);
    Ran q = ar(dir, args);
    ASSERT_EQ(q.r.status, 0) << q.text();
    EXPECT_EQ(q.r.err, "") << q.text();
    std::string got = read_file(dir / "lib.a");
    std::string want = archive_bytes(expected);
    EXPECT_EQ(hex(got), hex(want));

    // Spot checks of the forms against literal text, independent of the fixture.
    EXPECT_EQ(got.substr(8, 16), "foo.o           ");
    size_t at = 8 + 60 + 124 + 60 + 4;
    EXPECT_EQ(got.substr(at, 16), "abcdefghijklmnop");
    at += 60 + 2;
    EXPECT_EQ(got.substr(at, 16), "#1/20           ");
    EXPECT_EQ(got.substr(at + 48, 10), "23        ");
    EXPECT_EQ(got.substr(at + 60, 20), std::string("abcdefghijklmnopq\0\0\0", 20));
    EXPECT_EQ(got.substr(at + 80, 4), "odd\n");
}

// The worked example with its ids, which only an owner change can give.
TEST(HeaderWrite, WorkedExampleHeaderText)
{
    TempDir dir;
    make_source(dir, "foo.o", std::string(123, 'f'), 0644, 1709629620);
    make_source(dir, "abcdefghijklmnopq.o", std::string(123, 'f'), 0644, 1709629620);
    if (chown((dir / "foo.o").c_str(), 501, 20) != 0 ||
        chown((dir / "abcdefghijklmnopq.o").c_str(), 501, 20) != 0)
        GTEST_SKIP() << "changing a file's owner needs privilege";
    Ran q = ar(dir, {"-qcS", "lib.a", "foo.o", "abcdefghijklmnopq.o"});
    ASSERT_EQ(q.r.status, 0) << q.text();
    std::string got = read_file(dir / "lib.a");
    EXPECT_EQ(got.substr(8, 60), "foo.o           1709629620  501   20    100644  123       `\n");
    size_t at = 8 + 60 + 124;
    EXPECT_EQ(got.substr(at, 60), "#1/20           1709629620  501   20    100644  143       `\n");
    EXPECT_EQ(got.substr(at + 60, 20), std::string("abcdefghijklmnopq.o\0", 20));
    EXPECT_EQ(got.size(), at + 60 + 20 + 123 + 1);
}

TEST(HeaderWrite, TruncatedFormUnderT)
{
    TempDir dir;
    Member fifteen = make_source(dir, "abcdefghijklmno", "15");
    Member long_one = make_source(dir, "abcdefghijklmnopq.o", "x");
    Member sixteen = make_source(dir, "abcdefghijklmnop", "16");
    Member spaced = make_source(dir, "a b c.o", "sp");
    for (Member *m : {&fifteen, &long_one, &sixteen, &spaced})
        m->truncated = true;
    Ran q = ar(dir, {"-qcST", "lib.a", "abcdefghijklmno", "abcdefghijklmnopq.o",
                     "abcdefghijklmnop", "a b c.o"});
    ASSERT_EQ(q.r.status, 0) << q.text();
    EXPECT_EQ(q.r.err,
              "ar: warning: abcdefghijklmnopq.o truncated to abcdefghijklmno\n"
              "ar: warning: abcdefghijklmnop truncated to abcdefghijklmno\n")
        << q.text();
    std::string got = read_file(dir / "lib.a");
    EXPECT_EQ(hex(got), hex(archive_bytes({fifteen, long_one, sixteen, spaced})));
    EXPECT_EQ(got.substr(8, 16), "abcdefghijklmno ");

    Ran t = ar(dir, {"-t", "lib.a"});
    EXPECT_EQ(t.r.out, "abcdefghijklmno\nabcdefghijklmno\nabcdefghijklmno\na b c.o\n") << t.text();
}

// Under -T with -v the progress line is flushed before the warning, so the
// two streams keep their order when they share one file.
TEST(HeaderWrite, TruncationWarningFollowsProgressLine)
{
    TempDir dir;
    make_source(dir, "abcdefghijklmnopq.o", "x");
    std::vector<std::string> argv = {
        "/bin/sh", "-c", std::string(TEST_AR) + " -qcSTv lib.a abcdefghijklmnopq.o 2>&1"};
    RunOptions opt;
    opt.cwd = dir.path();
    RunResult r = run(argv, opt);
    EXPECT_EQ(r.status, 0) << describe(argv, r);
    EXPECT_EQ(r.out,
              "q - abcdefghijklmnopq.o\n"
              "ar: warning: abcdefghijklmnopq.o truncated to abcdefghijklmno\n")
        << describe(argv, r);
}

// Values that do not fit their field are brought within it, so every header
// stays 60 bytes.
namespace {

struct DateCase : Labelled {
    long long mtime;
    const char *field;
};

class DateOutside : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateOutside, DatesOutsideThirtyTwoBitsAreClamped)
{
    // Disk file systems may hold no date before 1901; a memory file system
    // does, so the temporary directories go there when there is one.
    TmpdirOverride in_memory(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr);
    // With a 32-bit time_t (the 32-bit x86 build) no such date can be set.
    if (sizeof(time_t) < 8)
        GTEST_SKIP() << "time_t has 32 bits here";
    const DateCase &c = GetParam();
    TempDir dir;
    make_source(dir, "t.o", "tt", 0644, c.mtime);
    struct stat st;
    stat((dir / "t.o").c_str(), &st);
    if (st.st_mtime != c.mtime)
        GTEST_SKIP() << "the file system cannot hold the date " << c.mtime;
    Ran q = ar(dir, {"-qcS", "lib.a", "t.o"});
    ASSERT_EQ(q.r.status, 0) << q.text();
    std::string got = read_file(dir / "lib.a");
    ASSERT_EQ(got.size(), 8u + 60 + 2);
    EXPECT_EQ(got.substr(8 + 16, 12), c.field);
    EXPECT_EQ(got.substr(8 + 58, 2), "`\n");
}

INSTANTIATE_TEST_SUITE_P(
    HeaderWrite, DateOutside,
    ::testing::Values(DateCase{"AfterTheLastSecond", 2147483647LL + 1000, "2147483647  "},
                      DateCase{"BeforeTheFirstSecond", -2147483648LL - 1000, "-2147483648 "}),
    ByLabel());

}  // namespace

TEST(HeaderWrite, IdsKeepTheirLowSixteenBits)
{
    TempDir dir;
    make_source(dir, "id.o", "i");
    if (chown((dir / "id.o").c_str(), 65536 + 5, 65536 + 6) != 0)
        GTEST_SKIP() << "changing a file's owner needs privilege";
    Ran q = ar(dir, {"-qcS", "lib.a", "id.o"});
    ASSERT_EQ(q.r.status, 0) << q.text();
    std::string got = read_file(dir / "lib.a");
    EXPECT_EQ(got.substr(8 + 28, 12), "5     6     ");
}

// A file whose size field would pass the signed 32-bit range is refused
// before anything is written.
TEST(HeaderWrite, SizesBeyondTheSizeFieldAreRefused)
{
    TempDir dir;
    struct Case {
        const char *name;
        off_t size;
    };
    for (const Case &c :
         {Case{"big.o", 2147483648LL}, Case{"abcdefghijklmnopq", 2147483648LL - 20}}) {
        int fd = open((dir / c.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        close(fd);
    }
    Ran q = ar(dir, {"-qcS", "lib.a", "big.o", "abcdefghijklmnopq"});
    EXPECT_EQ(q.r.status, 1) << q.text();
    EXPECT_EQ(q.r.err, "ar: big.o: File too large\nar: abcdefghijklmnopq: File too large\n")
        << q.text();
    EXPECT_EQ(read_file(dir / "lib.a"), MAGIC);
}
