// Broken archives end to end. Every operation (-t, -tv, -p, -x, -q, -r, -d,
// -m) runs on every archive of a corpus of broken ones: each format error the
// reader knows, a file that starts like an archive of another kind, every
// truncation of a valid archive, and the inputs that once crashed the reader
// under the fuzzer. Each run ends with the exact message and status due,
// never with a signal; it writes nothing outside its directory; and a writing
// operation that fails leaves the archive byte for byte as it was.
//
// For the truncations the expected outcome is worked out from the layout of
// the valid archive: where the cut falls (inside the magic, a header, a long
// name, the data, the pad byte, or between members) decides what each
// operation still sees.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

constexpr long FILE_DATE = 1700000200;
const std::string FORMAT_ERROR = "ar: lib.a: Invalid argument\n";
const std::string FAT_LINE =
    "ar: lib.a is a fat file (use stowpack(1) or unifold(1) and ar(1) on it)\n";

enum Op { LIST, LIST_LONG, PRINT, EXTRACT, QUICK, REPLACE, DELETE, MOVE };

const char *op_title(Op op)
{
    static const char *const titles[] = {"List",   "LongList", "Print",  "Extract",
                                         "Quick",  "Replace",  "Delete", "Move"};
    return titles[op];
}

std::vector<std::string> op_args(Op op, const std::string &member)
{
    switch (op) {
    case LIST: return {"-tS", "lib.a"};
    case LIST_LONG: return {"-tvS", "lib.a"};
    case PRINT: return {"-pS", "lib.a"};
    case EXTRACT: return {"-xS", "lib.a"};
    case QUICK: return {"-qS", "lib.a", "n.o"};
    case REPLACE: return {"-rS", "lib.a", "n.o"};
    case DELETE: return {"-dS", "lib.a", member};
    case MOVE: return {"-mS", "lib.a", member};
    }
    return {};
}

const std::string NEW_FILE_DATA = "new member data\n";  // 16 bytes

// What one run must give.
struct Expected {
    int status = 0;
    std::string err;
    bool check_out = false;
    std::string out;
    std::string archive;               // the archive afterwards
    std::vector<Member> extracted;     // -x: files and their contents
};

// A test directory: run/ is the working directory, spool/ the spool
// directory; nothing else may appear in it.
class Workplace {
    TempDir tmp;  // first: the paths below are made from it

public:
    std::string run_dir = tmp / "run";
    std::string spool = tmp / "spool";

    Workplace()
    {
        make_dirs(run_dir);
        make_dirs(spool);
    }

    void reset(const std::string &archive)
    {
        for (const std::string &n : list_dir(run_dir))
            unlink((run_dir + "/" + n).c_str());
        write_file(run_dir + "/lib.a", archive);
        write_file(run_dir + "/n.o", NEW_FILE_DATA);
        set_mtime(run_dir + "/n.o", FILE_DATE);
    }

    // The member n.o as this run's ar writes it.
    std::string new_member() const
    {
        struct stat st;
        if (stat((run_dir + "/n.o").c_str(), &st) != 0)
            return "";
        Member m{"n.o", NEW_FILE_DATA};
        m.date = FILE_DATE;
        m.uid = st.st_uid & 0xffff;
        m.gid = st.st_gid & 0xffff;
        m.mode = st.st_mode & 0xffff;
        return member_bytes(m);
    }

    // Runs op; checks what every run must satisfy and the expectation.
    void check(Op op, const std::string &archive, const std::string &member, const Expected &want,
               const std::string &label)
    {
        reset(archive);
        std::vector<std::string> argv = {TEST_AR};
        std::vector<std::string> args = op_args(op, member);
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        o.cwd = run_dir;
        o.env = {"TMPDIR=" + spool};
        RunResult r = run(argv, o);
        std::string context = label + " / " + op_title(op) + "\n" + describe(argv, r) +
                              "archive given:\n" + hex(archive);

        EXPECT_EQ(r.signal, 0) << "ended by a signal: " << context;
        EXPECT_EQ(r.status, want.status) << context;
        EXPECT_EQ(r.err, want.err) << context;
        if (want.check_out) {
            EXPECT_EQ(r.out, want.out) << context << "expected stdout:\n" << hex(want.out);
        }

        std::string now = file_exists(run_dir + "/lib.a") ? read_file(run_dir + "/lib.a") : "";
        EXPECT_EQ(now, want.archive) << context << "archive now:\n"
                                     << hex(now) << "expected:\n"
                                     << hex(want.archive);

        std::vector<std::string> files = {"lib.a", "n.o"};
        for (const Member &m : want.extracted)
            files.push_back(m.name);
        std::sort(files.begin(), files.end());
        EXPECT_EQ(list_dir(run_dir), files) << "files in the working directory: " << context;
        for (const Member &m : want.extracted) {
            if (file_exists(run_dir + "/" + m.name)) {
                EXPECT_EQ(read_file(run_dir + "/" + m.name), m.data) << m.name << ": " << context;
            }
        }
        EXPECT_TRUE(list_dir(spool).empty()) << "spool file left: " << context;
        std::vector<std::string> top = {"run", "spool"};
        EXPECT_EQ(list_dir(tmp.path()), top) << "file written beside the working directory: "
                                             << context;
    }
};

// The valid archive whose every truncation is tried.
std::vector<Member> valid_members()
{
    return {
        {"a.o", "0123456789"},                   // even
        {"long_member_name_1.o", "odd-one"},     // long name, size field 27: pad byte
        {"b.o", "five5"},                        // odd: pad byte
        {"c.o", ""},                             // empty
        {"d.o", "last member\n"},
    };
}

std::string long_line(const Member &m)
{
    char date[32];
    time_t t = m.date;
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(date, sizeof date, "%b %e %H:%M %Y", &tm);
    char line[256];
    snprintf(line, sizeof line, "xxxxxxxxx %6d/%-6d %8lld %s %s\n", static_cast<int>(m.uid),
             static_cast<int>(m.gid), static_cast<long long>(m.data.size()), date,
             m.name.c_str());
    return line;
}

// Where a cut at length len falls in the valid archive.
enum Cut { IN_MAGIC, AT_BOUNDARY, IN_HEADER, IN_NAME, IN_DATA, IN_PAD };

struct CutPlace {
    Cut cut;
    size_t whole;       // members wholly inside the prefix
    size_t data_kept;   // IN_DATA: data bytes of the cut member still present
};

// The name area of a member in the form the fixtures write it.
size_t name_area(const Member &m)
{
    if (m.name.size() > 16 || m.name.find(' ') != std::string::npos)
        return (m.name.size() + 3) / 4 * 4;
    return 0;
}

CutPlace place_of(const std::vector<Member> &members, size_t len)
{
    if (len < 8)
        return {IN_MAGIC, 0, 0};
    size_t at = 8;
    for (size_t i = 0; i < members.size(); ++i) {
        if (len == at)
            return {AT_BOUNDARY, i, 0};
        size_t area = name_area(members[i]);
        size_t data = members[i].data.size();
        size_t body = 60 + area + data + (area + data) % 2;
        if (len < at + body) {
            size_t o = len - at;
            if (o < 60)
                return {IN_HEADER, i, 0};
            if (o < 60 + area)
                return {IN_NAME, i, 0};
            if (o < 60 + area + data)
                return {IN_DATA, i, o - 60 - area};
            return {IN_PAD, i, data};
        }
        at += body;
    }
    return {AT_BOUNDARY, members.size(), 0};
}

std::string archive_of(const std::vector<Member> &members, size_t from, size_t to)
{
    std::string s = MAGIC;
    for (size_t i = from; i < to; ++i)
        s += member_bytes(members[i]);
    return s;
}

// The outcome of op on the valid archive cut to len bytes.
Expected truncation_outcome(Op op, const std::vector<Member> &members, const std::string &whole,
                            size_t len, const std::string &new_member)
{
    const std::string prefix = whole.substr(0, len);
    CutPlace p = place_of(members, len);
    bool header_broken = p.cut == IN_MAGIC || p.cut == IN_HEADER || p.cut == IN_NAME;
    bool data_broken = p.cut == IN_DATA || p.cut == IN_PAD;
    Expected e;
    e.archive = prefix;
    e.check_out = true;
    auto fail = [&e](const std::string &out) {
        e.status = 1;
        e.err = FORMAT_ERROR;
        e.out = out;
    };
    switch (op) {
    case LIST:
    case LIST_LONG: {
        // The listing skips the data, so only a broken header stops it.
        size_t shown = data_broken ? p.whole + 1 : p.whole;
        std::string out;
        for (size_t i = 0; i < shown; ++i)
            out += op == LIST ? members[i].name + "\n" : long_line(members[i]);
        if (header_broken)
            fail(out);
        else
            e.out = out;
        break;
    }
    case PRINT: {
        std::string out;
        for (size_t i = 0; i < p.whole; ++i)
            out += members[i].data;
        if (data_broken)
            out += members[p.whole].data.substr(0, p.data_kept);
        if (header_broken || data_broken)
            fail(out);
        else
            e.out = out;
        break;
    }
    case EXTRACT: {
        // The member whose data is cut short leaves no file.
        for (size_t i = 0; i < p.whole; ++i)
            e.extracted.push_back(members[i]);
        if (header_broken || data_broken)
            fail("");
        break;
    }
    case QUICK:
        // Quick append reads the magic only; behind an archive of odd length
        // it puts the pad byte first.
        if (p.cut == IN_MAGIC)
            fail("");
        else
            e.archive = prefix + (prefix.size() % 2 != 0 ? "\n" : "") + new_member;
        break;
    case REPLACE:
        if (p.cut == AT_BOUNDARY)
            e.archive = prefix + new_member;
        else
            fail("");
        break;
    case DELETE:
        // Deletes the first member; its data is passed with a seek, so a
        // cut inside that data goes unnoticed.
        if (p.cut == AT_BOUNDARY && p.whole == 0) {
            e.status = 1;
            e.err = "ar: " + members[0].name + ": not found in archive\n";
        } else if (p.cut == AT_BOUNDARY) {
            e.archive = archive_of(members, 1, p.whole);
        } else if (data_broken && p.whole == 0) {
            e.archive = MAGIC;
        } else {
            fail("");
        }
        break;
    case MOVE:
        // Moves the first member to the end.
        if (p.cut == AT_BOUNDARY && p.whole == 0) {
            e.status = 1;
            e.err = "ar: " + members[0].name + ": not found in archive\n";
        } else if (p.cut == AT_BOUNDARY) {
            e.archive = archive_of(members, 1, p.whole) + member_bytes(members[0]);
        } else {
            fail("");
        }
        break;
    }
    return e;
}

class EveryTruncation : public ::testing::TestWithParam<Op> {};

TEST_P(EveryTruncation, EndsAsTheCutDecides)
{
    Op op = GetParam();
    Workplace w;
    const std::vector<Member> members = valid_members();
    const std::string whole = archive_bytes(members);
    w.reset(whole);
    const std::string fresh = w.new_member();
    ASSERT_FALSE(fresh.empty());
    for (size_t len = 0; len <= whole.size(); ++len) {
        Expected e = truncation_outcome(op, members, whole, len, fresh);
        w.check(op, whole.substr(0, len), members[0].name, e,
                "valid archive cut to " + std::to_string(len) + " of " +
                    std::to_string(whole.size()) + " bytes");
        if (::testing::Test::HasFailure())
            break;
    }
}

// One broken archive. list_ok: the listing passes the damage (it lies in
// member data the listing skips); magic_ok: the magic is good, so quick
// append succeeds. Every other operation meets the damage and fails.
struct Broken {
    const char *title;
    std::string bytes;
    bool magic_ok;
    bool list_ok;
    std::vector<std::string> names;  // listed before the damage (or all, when list_ok)
    std::vector<Member> files = {};  // what -x leaves: the members before the damage
    bool fat = false;
};

std::string good_member()
{
    return member_bytes({"g.o", "good data\n"});
}


// A member header with the given name field and size field text.
std::string raw_header(const std::string &name_field, const std::string &size_field)
{
    return field(name_field, 16) + field("1700000000", 12) + field("501", 6) + field("20", 6) +
           field("100644", 8) + field(size_field, 10) + "`\n";
}

std::vector<Broken> broken_archives()
{
    const std::string g = good_member();
    const Member gm{"g.o", "good data\n"};
    std::string no_terminator = raw_header("x.o", "4");
    no_terminator[58] = ' ';
    no_terminator[59] = ' ';
    std::string bad_terminator = raw_header("x.o", "4");
    bad_terminator[59] = '\r';
    return {
        {"EmptyFile", "", false, false, {}},
        {"ShortMagic", "!<arc", false, false, {}},
        {"MagicOfThinArchive", "!<thin>\n" + g, false, false, {}},
        {"WrongMagic", "!<arch>X" + g, false, false, {}},
        {"MagicWithoutNewline", std::string("!<arch>"), false, false, {}},
        {"FatFile", std::string("\xca\xfe\xba\xbe\0\0\0\x02", 8) + std::string(60, '\0'), false,
         false, {}, {}, true},
        {"FatFileMagicOnly", std::string("\xca\xfe\xba\xbe\0\0\0\x01", 8), false, false, {}, {},
         true},
        {"HeaderOfOneByte", MAGIC + std::string("x"), true, false, {}},
        {"HeaderOf59Bytes", MAGIC + raw_header("x.o", "0").substr(0, 59), true, false, {}},
        {"SecondHeaderCutShort", MAGIC + g + raw_header("x.o", "0").substr(0, 30), true, false,
         {"g.o"}, {gm}},
        {"HeaderWithoutTerminator", MAGIC + no_terminator + "data", true, false, {}},
        {"HeaderWithWrongTerminator", MAGIC + g + bad_terminator + "data", true, false, {"g.o"},
         {gm}},
        {"NameFieldStartsWithSpace", MAGIC + raw_header(" x.o", "4") + "data", true, false, {}},
        {"NameFieldAllSpaces", MAGIC + raw_header("", "4") + "data", true, false, {}},
        {"LongNameLengthZero", MAGIC + raw_header("#1/0", "4") + "data", true, false, {}},
        {"LongNameLength256",
         MAGIC + raw_header("#1/256", "260") + std::string(256, 'n') + "data", true, false, {}},
        {"LongNameLengthNegative", MAGIC + raw_header("#1/-4", "4") + "data", true, false, {}},
        {"LongNameLengthNotANumber", MAGIC + raw_header("#1/abc", "4") + "data", true, false, {}},
        {"LongNameCutShort", MAGIC + raw_header("#1/20", "24") + "short", true, false, {}},
        {"LongNameLongerThanSize", MAGIC + raw_header("#1/8", "4") + std::string("name.o\0\0", 8) + "data",
         true, false, {}},
        {"NegativeSize", MAGIC + raw_header("x.o", "-5") + "data", true, false, {}},
        {"DataCutShort", MAGIC + g + raw_header("x.o", "100") + "only this", true, true,
         {"g.o", "x.o"}, {gm}},
        {"SizeBeyondAnyFile", MAGIC + raw_header("x.o", "9999999999") + "data", true, true,
         {"x.o"}, {}},
        {"PadByteMissing", MAGIC + g + raw_header("x.o", "3") + "odd", true, true,
         {"g.o", "x.o"}, {gm}},
        {"LongNameDataCutShort", MAGIC + raw_header("#1/20", "30") + "long_name_member_x.o" + "xy",
         true, true, {"long_name_member_x.o"}, {}},
    };
}

struct CorpusCase {
    Broken archive;
    Op op;
};

void PrintTo(const CorpusCase &c, std::ostream *os)
{
    *os << c.archive.title << "/" << op_title(c.op);
}

std::vector<CorpusCase> corpus_cases()
{
    std::vector<CorpusCase> cases;
    for (const Broken &b : broken_archives())
        for (Op op : {LIST, LIST_LONG, PRINT, EXTRACT, QUICK, REPLACE, DELETE, MOVE})
            cases.push_back({b, op});
    return cases;
}

class BrokenArchive : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(BrokenArchive, FailsWithTheFormatErrorAndChangesNothing)
{
    const Broken &b = GetParam().archive;
    Op op = GetParam().op;
    Workplace w;
    w.reset(b.bytes);
    const std::string fresh = w.new_member();
    Expected e;
    e.archive = b.bytes;
    const std::string error = (b.fat ? FAT_LINE : "") + FORMAT_ERROR;
    bool succeeds = (op == QUICK && b.magic_ok) || ((op == LIST || op == LIST_LONG) && b.list_ok);
    if (succeeds) {
        if (op == QUICK)
            e.archive = b.bytes + (b.bytes.size() % 2 != 0 ? "\n" : "") + fresh;
    } else {
        e.status = 1;
        e.err = error;
    }
    if (op == EXTRACT)
        e.extracted = b.files;
    if (op == LIST) {
        e.check_out = true;
        for (const std::string &n : b.names)
            e.out += n + "\n";
    }
    // Operands that name no member, so the walk has to pass the damage.
    w.check(op, b.bytes, "zz.o", e, b.title);
}

INSTANTIATE_TEST_SUITE_P(Operations, EveryTruncation,
                         ::testing::Values(LIST, LIST_LONG, PRINT, EXTRACT, QUICK, REPLACE, DELETE,
                                           MOVE),
                         [](const ::testing::TestParamInfo<Op> &info) {
                             return std::string(op_title(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(Corpus, BrokenArchive, ::testing::ValuesIn(corpus_cases()),
                         [](const ::testing::TestParamInfo<CorpusCase> &info) {
                             return std::string(info.param.archive.title) + "_" +
                                    op_title(info.param.op);
                         });

}  // namespace

namespace {

const std::string BAD = "ar: lib.a: Invalid argument\n";

}  // namespace

// ---------------------------------------------------------------------------
// Malformed archives: every condition reads as EINVAL on the archive's name.

namespace {

struct MalformationCase : Labelled {
    std::string bytes;
    bool listing_survives;  // -t only skips data, so cut data is no error for it
    std::string list_out;   // what -t writes before it stops
};

std::vector<MalformationCase> malformations()
{
    const std::string a = member_bytes({"a.o", "AAA"});
    const std::string m = std::string(MAGIC) + a;
    const std::string b = header("b.o", 0, 0, 0, 0100644, 4);
    return {
        {"AnEmptyFile", "", false, ""},
        {"SevenBytesOfMagic", "!<arch>", false, ""},
        {"AThinArchivesMagic", "!<thin>\n" + a, false, ""},
        {"MagicWithAWrongLastByte", "!<arch>\r" + a, false, ""},
        {"FourBytesOfFatFileMagic", "\xca\xfe\xba\xbe", false, ""},
        {"OneByteOfAHeader", m + "b", false, "a.o\n"},
        {"FiftyNineBytesOfAHeader", m + b.substr(0, 59), false, "a.o\n"},
        {"TerminatorReversed", m + b.substr(0, 58) + "\n`" + "BBBB", false, "a.o\n"},
        {"TerminatorOfBlanks", m + b.substr(0, 58) + "  " + "BBBB", false, "a.o\n"},
        {"NameFieldBeginningWithASpace", m + header(" b.o", 0, 0, 0, 0100644, 4) + "BBBB", false,
         "a.o\n"},
        {"BlankNameField", m + header("", 0, 0, 0, 0100644, 4) + "BBBB", false, "a.o\n"},
        {"LongNameLength0", m + header("#1/0", 0, 0, 0, 0100644, 4) + "BBBB", false, "a.o\n"},
        {"LongNameLength256",
         m + header("#1/256", 0, 0, 0, 0100644, 260) + std::string(256, 'n') + "BBBB", false,
         "a.o\n"},
        {"NegativeLongNameLength", m + header("#1/-4", 0, 0, 0, 0100644, 4) + "BBBB", false,
         "a.o\n"},
        {"LongNameLengthWithoutDigits", m + header("#1/x", 0, 0, 0, 0100644, 4) + "BBBB", false,
         "a.o\n"},
        {"LongNameCutShort", m + header("#1/20", 0, 0, 0, 0100644, 24) + "abcdefghij", false,
         "a.o\n"},
        {"NegativeSize", m + header("b.o", 0, 0, 0, 0100644, -5) + "BBBB", false, "a.o\n"},
        {"SizeSmallerThanTheLongName",
         m + header("#1/20", 0, 0, 0, 0100644, 19) + std::string(20, 'n') + "BBBB", false,
         "a.o\n"},
        {"MemberDataCutShort", m + header("b.o", 0, 0, 0, 0100644, 10) + "BBBB", true,
         "a.o\nb.o\n"},
        {"PadByteMissing", m + header("b.o", 0, 0, 0, 0100644, 3) + "BBB", true, "a.o\nb.o\n"},
        {"LongNameMembersDataCutShort",
         m + header("#1/20", 0, 0, 0, 0100644, 30) + "abcdefghijklmnopqrs" + std::string(1, '\0') +
             "BB",
         true, "a.o\nabcdefghijklmnopqrs\n"},
    };
}

class Malformation : public ::testing::TestWithParam<MalformationCase> {};

TEST_P(Malformation, EveryMalformationIsInvalidArgument)
{
    const MalformationCase &c = GetParam();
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

INSTANTIATE_TEST_SUITE_P(MalformedArchive, Malformation, ::testing::ValuesIn(malformations()),
                         ByLabel());

}  // namespace

TEST(MalformedArchive, FatFileGetsItsOwnLineFirst)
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

TEST(MalformedArchive, EmptyFileIsRefusedByEveryOperation)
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

TEST(OpeningTheArchive, DirectoryAsArchiveIsADirectory)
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

TEST(OpeningTheArchive, MissingArchiveForReading)
{
    TempDir dir;
    for (const char *op : {"-t", "-p", "-x"}) {
        Ran r = ar(dir, {op, "sub/lib.a"});
        EXPECT_EQ(r.r.status, 1) << r.text();
        EXPECT_EQ(r.r.err, "ar: sub/lib.a: No such file or directory\n") << r.text();
        EXPECT_FALSE(file_exists(dir / "sub/lib.a"));
    }
}

TEST(OpeningTheArchive, OnlyTheMagicIsAnEmptyArchive)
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
