// Tests of the archive file layer: the header format as written and read,
// every malformed-archive condition, opening (magic, fat files, directories),
// spool files, 64-bit offsets and read failures injected
// with strace. Archives are built byte by byte (tests/fixture.h) and the
// programs run black-box in a temporary directory; spool_create is also
// called directly, in a forked child.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ar/base/format.h"
#include "ar/base/options.h"
#include "ar/base/spool.h"
#include "ar/write/member_io.h"
#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

const std::string BAD = "ar: lib.a: Invalid argument\n";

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

std::string with_field(std::string h, size_t at, const std::string &text)
{
    h.replace(at, text.size(), text);
    return h;
}

// ar under strace with one fault injected into the nth matching call on
// path; strace's own chatter goes to its log, not to the captured stderr.
Ran ar_with_fault(const TempDir &dir, const std::string &path, const std::string &syscall,
                  const std::string &error, int nth, std::vector<std::string> args)
{
    std::vector<std::string> argv = {"/usr/bin/strace", "-qq", "-o", dir / "strace.log", "-P",
                                     path, "-e", "trace=" + syscall, "-e",
                                     "inject=" + syscall + ":error=" + error + ":when=" +
                                         std::to_string(nth),
                                     TEST_AR};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opt;
    opt.cwd = dir.path();
    RunResult r = run(argv, opt);
    // strace notes how it resolved the path; that line is not ar's.
    std::string cleaned;
    size_t pos = 0;
    while (pos < r.err.size()) {
        size_t end = r.err.find('\n', pos);
        end = end == std::string::npos ? r.err.size() : end + 1;
        std::string line = r.err.substr(pos, end - pos);
        if (line.compare(0, 8, "strace: ") != 0 && line.compare(0, 17, "/usr/bin/strace: ") != 0)
            cleaned += line;
        pos = end;
    }
    r.err = cleaned;
    return Ran{argv, r};
}

}  // namespace

// ---------------------------------------------------------------------------
// The worked examples of the header format, read back.

TEST(ArchiveLayerFormat, WorkedExampleHeadersReadBack)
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
TEST(ArchiveLayerFormat, AcceptedHeaderVariants)
{
    struct Case {
        const char *what;
        std::string member;  // header and what follows it
        std::string listing;
        std::string printed;
    };
    const std::string name255(255, 'n');
    const std::vector<Case> cases = {
        {"numeric fields of spaces read as 0",
         field("z.o", 16) + std::string(42, ' ') + "`\n",
         "xxxxxxxxx      0/0             0 Jan  1 00:00 1970 z.o\n", ""},
        {"characters after the digits are ignored",
         with_field(header("t.o", 86400, 7, 8, 0100644, 0), 48, "3abc") + "abc\n",
         "xxxxxxxxx      7/8             3 Jan  2 00:00 1970 t.o\n", "abc"},
        {"trailing slash stays part of a short name",
         header("foo.o/", 0, 0, 0, 0100644, 2) + "hi",
         "xxxxxxxxx      0/0             2 Jan  1 00:00 1970 foo.o/\n", "hi"},
        {"a 16-character name fills the field",
         header("abcdefghijklmnop", 0, 0, 0, 0100644, 1) + "Z\n",
         "xxxxxxxxx      0/0             1 Jan  1 00:00 1970 abcdefghijklmnop\n", "Z"},
        {"inner spaces of a short name stay",
         header("a b.o", 0, 0, 0, 0100644, 0),
         "xxxxxxxxx      0/0             0 Jan  1 00:00 1970 a b.o\n", ""},
        {"a long name of 255 bytes",
         header("#1/255", 0, 0, 0, 0100644, 257) + name255 + "ok\n",
         "xxxxxxxxx      0/0             2 Jan  1 00:00 1970 " + name255 + "\n", "ok"},
        {"a long name's zero fill is dropped",
         header("#1/8", 0, 0, 0, 0100644, 9) + std::string("a b.o\0\0\0", 8) + "X\n",
         "xxxxxxxxx      0/0             1 Jan  1 00:00 1970 a b.o\n", "X"},
        {"a long-name length with a sign and blanks",
         header("#1/ +4", 0, 0, 0, 0100644, 5) + "abcdE\n",
         "xxxxxxxxx      0/0             1 Jan  1 00:00 1970 abcd\n", "E"},
        {"an odd long-name length of another writer",
         header("#1/3", 0, 0, 0, 0100644, 5) + "abcDE\n",
         "xxxxxxxxx      0/0             2 Jan  1 00:00 1970 abc\n", "DE"},
        // Regression: the pad byte behind an odd name area was not consumed
        // for a member without data, so the next header was read one byte off.
        {"an odd long-name length and no data",
         header("#1/3", 0, 0, 0, 0100644, 3) + "abc\n",
         "xxxxxxxxx      0/0             0 Jan  1 00:00 1970 abc\n", ""},
        {"a size field equal to the long name's length",
         header("#1/20", 0, 0, 0, 0100644, 20) + "abcdefghijklmnopqrst",
         "xxxxxxxxx      0/0             0 Jan  1 00:00 1970 abcdefghijklmnopqrst\n", ""},
        {"ids beyond 16 bits are read whole, a negative date",
         header("big", -1, 0, 0, 0100644, 0) .replace(28, 12, "123456654321"),
         "xxxxxxxxx 123456/654321        0 Dec 31 23:59 1969 big\n", ""},
        // Numeric fields read as strtol reads them: leading white space of
        // every kind, one sign, digits up to the first other byte.
        {"white space of every kind, then a sign and digits",
         header("w.o", 0, 0, 0, 0100644, 0)
             .replace(16, 12, "+86399      ")
             .replace(28, 12, std::string("\t\n\v\f\r7 -12  ", 12)),
         "xxxxxxxxx      7/-12           0 Jan  1 23:59 1970 w.o\n", ""},
        {"a sign without digits, or a blank behind the sign, reads as 0",
         header("s.o", 0, 0, 0, 0100644, 0)
             .replace(16, 12, "--5         ")
             .replace(28, 12, "+     - 5   "),
         "xxxxxxxxx      0/0             0 Jan  1 00:00 1970 s.o\n", ""},
        {"a NUL ends a field",
         with_field(header("n.o", 0, 0, 0, 0100644, 0), 48, std::string("1\0" "9", 3)) + "N\n",
         "xxxxxxxxx      0/0             1 Jan  1 00:00 1970 n.o\n", "N"},
        {"any pad byte value is skipped",
         header("p.o", 0, 0, 0, 0100644, 1) + "P" + "#",
         "xxxxxxxxx      0/0             1 Jan  1 00:00 1970 p.o\n", "P"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // A second member proves the reader stands at the next header.
        std::string tail = header("end.o", 0, 0, 0, 0100644, 4) + "END!";
        write_file(dir / "lib.a", std::string(MAGIC) + c.member + tail);
        Ran tv = ar(dir, {"-tv", "lib.a"});
        EXPECT_EQ(tv.r.status, 0) << tv.text();
        EXPECT_EQ(tv.r.out,
                  c.listing + "xxxxxxxxx      0/0             4 Jan  1 00:00 1970 end.o\n")
            << tv.text();
        Ran p = ar(dir, {"-p", "lib.a"});
        EXPECT_EQ(p.r.status, 0) << p.text();
        EXPECT_EQ(p.r.out, c.printed + "END!") << p.text();
    }
}

// A member of another writer with an odd name area and no data keeps its
// pad byte through extraction and through a rewrite that copies it.
TEST(ArchiveLayerFormat, OddNameAreaWithoutDataKeepsItsPadByte)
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
TEST(ArchiveLayerFormat, ModeKeepsLowSixteenBits)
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
TEST(ArchiveLayerFormat, HugeSizeFieldIsClampedWhenRead)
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
// Malformed archives: every condition reads as EINVAL on the archive's name.

TEST(ArchiveLayerBadFormat, EveryMalformationIsInvalidArgument)
{
    struct Case {
        const char *what;
        std::string bytes;
        bool listing_survives;    // -t only skips data, so cut data is no error for it
        std::string list_out;     // what -t writes before it stops
    };
    const std::string a = member_bytes({"a.o", "AAA"});
    const std::string m = std::string(MAGIC) + a;
    const std::string b = header("b.o", 0, 0, 0, 0100644, 4);
    const std::vector<Case> cases = {
        {"an empty file", "", false, ""},
        {"seven bytes of magic", "!<arch>", false, ""},
        {"a thin archive's magic", "!<thin>\n" + a, false, ""},
        {"magic with a wrong last byte", "!<arch>\r" + a, false, ""},
        {"four bytes of fat-file magic", "\xca\xfe\xba\xbe", false, ""},
        {"one byte of a header", m + "b", false, "a.o\n"},
        {"59 bytes of a header", m + b.substr(0, 59), false, "a.o\n"},
        {"terminator reversed", m + b.substr(0, 58) + "\n`" + "BBBB", false, "a.o\n"},
        {"terminator of blanks", m + b.substr(0, 58) + "  " + "BBBB", false, "a.o\n"},
        {"name field beginning with a space", m + header(" b.o", 0, 0, 0, 0100644, 4) + "BBBB",
         false, "a.o\n"},
        {"blank name field", m + header("", 0, 0, 0, 0100644, 4) + "BBBB", false, "a.o\n"},
        {"long-name length 0", m + header("#1/0", 0, 0, 0, 0100644, 4) + "BBBB", false, "a.o\n"},
        {"long-name length 256",
         m + header("#1/256", 0, 0, 0, 0100644, 260) + std::string(256, 'n') + "BBBB", false,
         "a.o\n"},
        {"negative long-name length", m + header("#1/-4", 0, 0, 0, 0100644, 4) + "BBBB", false,
         "a.o\n"},
        {"long-name length without digits", m + header("#1/x", 0, 0, 0, 0100644, 4) + "BBBB",
         false, "a.o\n"},
        {"long name cut short", m + header("#1/20", 0, 0, 0, 0100644, 24) + "abcdefghij", false,
         "a.o\n"},
        {"negative size", m + header("b.o", 0, 0, 0, 0100644, -5) + "BBBB", false, "a.o\n"},
        {"size smaller than the long name",
         m + header("#1/20", 0, 0, 0, 0100644, 19) + std::string(20, 'n') + "BBBB", false,
         "a.o\n"},
        {"member data cut short", m + header("b.o", 0, 0, 0, 0100644, 10) + "BBBB", true,
         "a.o\nb.o\n"},
        {"pad byte missing", m + header("b.o", 0, 0, 0, 0100644, 3) + "BBB", true, "a.o\nb.o\n"},
        {"long-name member's data cut short",
         m + header("#1/20", 0, 0, 0, 0100644, 30) + "abcdefghijklmnopqrs" + std::string(1, '\0') +
             "BB",
         true, "a.o\nabcdefghijklmnopqrs\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "lib.a", c.bytes);
        Ran t = ar(dir, {"-t", "lib.a"});
        if (c.listing_survives) {
            EXPECT_EQ(t.r.status, 0) << t.text();
            EXPECT_EQ(t.r.err, "") << t.text();
        } else {
            EXPECT_EQ(t.r.status, 1) << t.text();
            EXPECT_EQ(t.r.err, BAD) << t.text();
        }
        EXPECT_EQ(t.r.out, c.list_out) << t.text();
        for (const char *op : {"-p", "-x"}) {
            Ran r = ar(dir, {op, "lib.a"});
            EXPECT_EQ(r.r.status, 1) << r.text();
            EXPECT_EQ(r.r.err, BAD) << r.text();
            EXPECT_EQ(r.r.signal, 0) << r.text();
        }
        // The rewriting operations meet the same reader.
        Ran d = ar(dir, {"-dS", "lib.a", "zz.o"});
        EXPECT_EQ(d.r.status, 1) << d.text();
        EXPECT_EQ(d.r.err, BAD) << d.text();
        EXPECT_EQ(read_file(dir / "lib.a"), c.bytes) << "the archive must stay as it was";
    }
}

TEST(ArchiveLayerBadFormat, FatFileGetsItsOwnLineFirst)
{
    TempDir dir;
    write_file(dir / "lib.a", std::string("\xca\xfe\xba\xbe\0\0\0\2", 8) + std::string(40, '\0'));
    // The fat-file line always says "ar: "; the format error uses the
    // program's own short name and the archive's name as typed.
    ASSERT_EQ(symlink(TEST_AR, (dir / "myar").c_str()), 0);
    std::vector<std::string> argv = {"./myar", "-t", "./lib.a"};
    RunOptions opt;
    opt.cwd = dir.path();
    RunResult r = run(argv, opt);
    EXPECT_EQ(r.status, 1) << describe(argv, r);
    EXPECT_EQ(r.out, "") << describe(argv, r);
    EXPECT_EQ(r.err,
              "ar: ./lib.a is a fat file (use stowpack(1) or unifold(1) and ar(1) on it)\n"
              "myar: ./lib.a: Invalid argument\n")
        << describe(argv, r);
}

TEST(ArchiveLayerBadFormat, EmptyFileIsRefusedByEveryOperation)
{
    TempDir dir;
    write_file(dir / "x.o", "x");
    const std::vector<std::vector<std::string>> commands = {
        {"-t", "lib.a"}, {"-p", "lib.a"}, {"-x", "lib.a"}, {"-dS", "lib.a", "x.o"},
        {"-mS", "lib.a", "x.o"}, {"-qcS", "lib.a", "x.o"}, {"-rcS", "lib.a", "x.o"},
    };
    for (const auto &args : commands) {
        write_file(dir / "lib.a", "");
        Ran r = ar(dir, args);
        EXPECT_EQ(r.r.status, 1) << r.text();
        EXPECT_EQ(r.r.err, BAD) << r.text();
        EXPECT_EQ(read_file(dir / "lib.a"), "") << r.text();
    }
}

TEST(ArchiveLayerOpen, DirectoryAsArchiveIsADirectory)
{
    TempDir dir;
    make_dirs(dir / "lib.a");
    write_file(dir / "x.o", "x");
    // Readers fail on the read of the magic, writers on the open itself.
    const std::vector<std::vector<std::string>> commands = {
        {"-t", "lib.a"}, {"-tv", "lib.a", "x.o"}, {"-p", "lib.a"}, {"-x", "lib.a"},
        {"-dS", "lib.a", "x.o"}, {"-qcS", "lib.a", "x.o"},
    };
    for (const auto &args : commands) {
        Ran r = ar(dir, args);
        EXPECT_EQ(r.r.status, 1) << r.text();
        EXPECT_EQ(r.r.out, "") << r.text();
        EXPECT_EQ(r.r.err, "ar: lib.a: Is a directory\n") << r.text();
    }
}

TEST(ArchiveLayerOpen, MissingArchiveForReading)
{
    TempDir dir;
    for (const char *op : {"-t", "-p", "-x"}) {
        Ran r = ar(dir, {op, "sub/lib.a"});
        EXPECT_EQ(r.r.status, 1) << r.text();
        EXPECT_EQ(r.r.err, "ar: sub/lib.a: No such file or directory\n") << r.text();
        EXPECT_FALSE(file_exists(dir / "sub/lib.a"));
    }
}

TEST(ArchiveLayerOpen, OnlyTheMagicIsAnEmptyArchive)
{
    TempDir dir;
    write_file(dir / "lib.a", MAGIC);
    for (const char *op : {"-t", "-tv", "-p", "-pv", "-x", "-xv"}) {
        Ran r = ar(dir, {op, "lib.a"});
        EXPECT_EQ(r.r.status, 0) << r.text();
        EXPECT_EQ(r.r.out, "") << r.text();
        EXPECT_EQ(r.r.err, "") << r.text();
        Ran named = ar(dir, {op, "lib.a", "a.o", "sub/b.o"});
        EXPECT_EQ(named.r.status, 1) << named.text();
        EXPECT_EQ(named.r.err,
                  "ar: a.o: not found in archive\nar: sub/b.o: not found in archive\n")
            << named.text();
    }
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

TEST(ArchiveLayerWrite, ThreeHeaderFormsByteForByte)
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
TEST(ArchiveLayerWrite, WorkedExampleHeaderText)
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

TEST(ArchiveLayerWrite, TruncatedFormUnderT)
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
TEST(ArchiveLayerWrite, TruncationWarningFollowsProgressLine)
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
TEST(ArchiveLayerWrite, DatesOutsideThirtyTwoBitsAreClamped)
{
    // Disk file systems may hold no date before 1901; a memory file system
    // does, so the temporary directories go there when there is one.
    TmpdirOverride in_memory(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr);
    // With a 32-bit time_t (the 32-bit x86 build) no such date can be set.
    if (sizeof(time_t) < 8)
        GTEST_SKIP() << "time_t has 32 bits here";
    struct Case {
        long long mtime;
        const char *field;
    };
    for (const Case &c : {Case{2147483647LL + 1000, "2147483647  "},
                          Case{-2147483648LL - 1000, "-2147483648 "}}) {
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
}

TEST(ArchiveLayerWrite, IdsKeepTheirLowSixteenBits)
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
TEST(ArchiveLayerWrite, SizesBeyondTheSizeFieldAreRefused)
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

// ---------------------------------------------------------------------------
// Archives beyond 2 GiB and 4 GiB: offsets are 64-bit. The big members are
// holes, so the file takes almost no space.

TEST(ArchiveLayerOffsets, MembersBehindTwoAndFourGigabytes)
{
    TempDir dir;
    const long long big = 2147483647LL;  // odd: a pad byte follows
    const std::string big_header = header("big.o", 0, 0, 0, 0100644, big);
    const std::string second = member_bytes({"b.o", "behind"});
    const std::string third = member_bytes({"abcdefghijklmnopq.o", "far"});
    // magic, big.o, b.o (past 2 GiB), big.o again, the long name (past 4 GiB)
    const off_t second_at = 8 + 60 + big + 1;
    const off_t big2_at = second_at + static_cast<off_t>(second.size());
    const off_t third_at = big2_at + 60 + big + 1;
    ASSERT_GT(third_at, 4294967296LL);
    int fd = open((dir / "lib.a").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string front = std::string(MAGIC) + big_header;
    ASSERT_EQ(write(fd, front.data(), front.size()), static_cast<ssize_t>(front.size()));
    ASSERT_EQ(pwrite(fd, second.data(), second.size(), second_at),
              static_cast<ssize_t>(second.size()));
    ASSERT_EQ(pwrite(fd, big_header.data(), big_header.size(), big2_at), 60);
    ASSERT_EQ(pwrite(fd, third.data(), third.size(), third_at),
              static_cast<ssize_t>(third.size()));
    close(fd);

    Ran tv = ar(dir, {"-tv", "lib.a"});
    EXPECT_EQ(tv.r.status, 0) << tv.text();
    EXPECT_EQ(tv.r.out,
              "xxxxxxxxx      0/0      2147483647 Jan  1 00:00 1970 big.o\n"
              "xxxxxxxxx    501/20            6 Nov 14 22:13 2023 b.o\n"
              "xxxxxxxxx      0/0      2147483647 Jan  1 00:00 1970 big.o\n"
              "xxxxxxxxx    501/20            3 Nov 14 22:13 2023 abcdefghijklmnopq.o\n")
        << tv.text();
    Ran p = ar(dir, {"-pv", "lib.a", "abcdefghijklmnopq.o", "b.o"});
    EXPECT_EQ(p.r.status, 0) << p.text();
    EXPECT_EQ(p.r.out, "\n<b.o>\n\nbehind\n<abcdefghijklmnopq.o>\n\nfar") << p.text();
    Ran x = ar(dir, {"-x", "lib.a", "b.o", "abcdefghijklmnopq.o"});
    EXPECT_EQ(x.r.status, 0) << x.text();
    EXPECT_EQ(read_file(dir / "b.o"), "behind");
    EXPECT_EQ(read_file(dir / "abcdefghijklmnopq.o"), "far");
}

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

TEST(ArchiveLayerSpool, DirectoryChoice)
{
    struct Case {
        const char *what;
        const char *tmpdir;      // null: unset
        bool local;              // -l: spool_dir is "."
        const char *expected;    // the spool's path seen from the changed root
    };
    const std::vector<Case> cases = {
        {"TMPDIR unset", nullptr, false, "/tmp/#N (deleted) regular links=0 size=0 rdwr"},
        {"TMPDIR set", "/var/tmp", false,
         "/var/tmp/#N (deleted) regular links=0 size=0 rdwr"},
        {"TMPDIR with a trailing slash", "/var/tmp/", false,
         "/var/tmp/#N (deleted) regular links=0 size=0 rdwr"},
        {"TMPDIR empty", "", false, "/#N (deleted) regular links=0 size=0 rdwr"},
        {"-l ignores TMPDIR", "/missing", true,
         "/work/#N (deleted) regular links=0 size=0 rdwr"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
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
}

// TMPDIR is read once per process; later spool files use the first answer.
TEST(ArchiveLayerSpool, TmpdirIsReadOnce)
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
TEST(ArchiveLayerSpool, SignalMaskIsRestored)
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

TEST(ArchiveLayerSpool, UnusableDirectoryEndsTheRun)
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
TEST(ArchiveLayerSpool, RewriteWithUnusableTmpdir)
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

TEST(ArchiveLayerSpool, RewriteLeavesNoSpoolFileBehind)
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
TEST(ArchiveLayerSpool, WithoutUnnamedFilesTheTemplateIsUsed)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    make_dirs(dir / "spool");
    write_file(dir / "lib.a", archive_bytes({{"a.o", "A"}, {"b.o", "B"}, {"c.o", "C"}}));
    std::vector<std::string> argv = {"/usr/bin/strace", "-qq", "-o", dir / "strace.log",
                                     "-P", dir / "spool", "-e", "trace=openat", "-e",
                                     "inject=openat:error=EOPNOTSUPP:when=1", TEST_AR,
                                     "-dS", "lib.a", "a.o"};
    RunOptions opt;
    opt.cwd = dir.path();
    opt.env = {"TMPDIR=" + (dir / "spool")};
    RunResult r = run(argv, opt);
    ASSERT_EQ(r.status, 0) << describe(argv, r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "lib.a"), archive_bytes({{"b.o", "B"}, {"c.o", "C"}}));
    std::string log = read_file(dir / "strace.log");
    EXPECT_NE(log.find("O_TMPFILE"), std::string::npos) << log;
    EXPECT_NE(log.find("(INJECTED)"), std::string::npos) << log;
    EXPECT_EQ(list_dir(dir / "spool"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Failed reads, injected with strace: whichever read of the archive fails
// (magic, header, long name, data or pad byte), the run ends reporting the
// archive's name. Every read in turn is made to fail.

TEST(ArchiveLayerFault, EveryFailedReadNamesTheArchive)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const std::string lib = archive_bytes({{"abcdefghijklmnopq", "odd"}, {"b.o", "bb"}});
    struct Op {
        const char *flag;
        std::string out;  // the output of a run without a fault
    };
    // Every call that can read the archive's bytes.
    const std::string reads = "read,pread64,readv,preadv,preadv2,copy_file_range,sendfile,splice";
    for (const Op &op : {Op{"-t", "abcdefghijklmnopq\nb.o\n"}, Op{"-p", "oddbb"}, Op{"-x", ""}}) {
        int failed = 0;
        for (int nth = 1; nth <= 12; ++nth) {
            SCOPED_TRACE(std::string(op.flag) + ", read number " + std::to_string(nth) + " fails");
            TempDir dir;
            write_file(dir / "lib.a", lib);
            Ran r = ar_with_fault(dir, dir / "lib.a", reads, "EIO", nth, {op.flag, "lib.a"});
            bool injected = read_file(dir / "strace.log").find("(INJECTED)") != std::string::npos;
            if (injected && r.r.status != 0) {
                ++failed;
                EXPECT_EQ(r.r.status, 1) << r.text();
                EXPECT_EQ(r.r.err, "ar: lib.a: Input/output error\n") << r.text();
                EXPECT_EQ(r.r.signal, 0) << r.text();
            } else {
                // No read left to fail, or one the layer retried: then the
                // run must be complete and correct.
                EXPECT_EQ(r.r.status, 0) << r.text();
                EXPECT_EQ(r.r.err, "") << r.text();
                EXPECT_EQ(r.r.out, op.out) << r.text();
            }
        }
        // At least the magic and the first window (the first header and
        // its long name) are reads.
        EXPECT_GE(failed, 2) << op.flag;
    }
}
