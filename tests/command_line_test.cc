// Black-box tests of the archive tool's command line: the checks and their
// messages, the usage text, and when the tool chain's ranlib runs, with
// which flag, and what happens when it cannot run or fails.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

const std::string USAGE =
    "usage:  ar -d [-TLsv] archive file ...\n"
    "\tar -m [-TLsv] archive file ...\n"
    "\tar -m [-abiTLsv] position archive file ...\n"
    "\tar -p [-TLsv] archive [file ...]\n"
    "\tar -q [-cTLsv] archive file ...\n"
    "\tar -r [-cuTLsv] archive file ...\n"
    "\tar -r [-abciuTLsv] position archive file ...\n"
    "\tar -t [-TLsv] archive [file ...]\n"
    "\tar -x [-ouTLsv] archive [file ...]\n";

// The same path is what the tool echoes, runs and names in its failure reports. The case
// TocAloneRunsOnlyRanlib spells it out as ./toolchain/bin/..., so the test prefix has to stay
// ./toolchain for that case to hold; being relative, it resolves in each test's own directory.
const std::string RANLIB = std::string(TEST_TOOLCHAIN_PREFIX) + "/bin/i686-keltra-osmira10-ranlib";

std::string ranlib_log(const std::string &flag)
{
    return RANLIB + "\n" + flag + "\nlib.a\n--\n";
}

// Each test gets a fresh directory, so archives and logs do not carry over from one case to the
// next. Tests that expect ranlib to run must call with_ranlib() before ar().
class CliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Member x;
        // The member and the file share the name x.o but differ in content, so -r and -q have an
        // input that is not already in the archive.
        x.name = "x.o";
        x.data = "x data\n";
        write_file(dir / "lib.a", archive_bytes({x}));
        write_file(dir / "x.o", "new x\n");
    }

    RunResult ar(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        args.insert(args.begin(), TEST_AR);
        env.push_back("STANDIN_LOG=" + (dir / "ranlib.log"));
        RunOptions o;
        o.cwd = dir.path();
        o.env = env;
        RunResult r = run(args, o);
        // Kept with the tool's path in front, so that a failed check can show the whole command
        // through describe().
        last = args;
        return r;
    }

    // A log that was never written reads as "", which is how the cases say that ranlib did not
    // run.
    std::string log() { return file_exists(dir / "ranlib.log") ? read_file(dir / "ranlib.log") : ""; }
    void with_ranlib() { install_standin(dir.path(), ranlib_relative_path()); }

    TempDir dir;
    std::vector<std::string> last;
};

struct BadLine : Labelled {
    std::vector<std::string> args;
    std::string message;  // the warning before the usage text, "" for none
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from CliTest.
class CliBadLine : public CliTest, public ::testing::WithParamInterface<BadLine> {};

TEST_P(CliBadLine, WarnsShowsUsageAndTouchesNothing)
{
    const BadLine &c = GetParam();
    std::string before = read_file(dir / "lib.a");
    RunResult r = ar(c.args);
    std::string expected = c.message.empty() ? USAGE : "ar: " + c.message + "\n" + USAGE;
    EXPECT_EQ(r.status, 1) << describe(last, r);
    EXPECT_EQ(r.err, expected) << describe(last, r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir / "lib.a"), before);
    // Two of the cases name new.a, with -q and -r, which create a missing archive; the refusal has
    // to come before that.
    EXPECT_FALSE(file_exists(dir / "new.a"));
    EXPECT_EQ(log(), "");
}

// The cases also pin the order of the checks: operation letter, -a against -b or -i, position
// operand, letter combination, archive, members. So -ab alone is told that an operation is
// missing, and -ma lib.a uses up lib.a as the position and then has no archive. In -sS the later S
// cancels s, which leaves no operation.
INSTANTIATE_TEST_SUITE_P(
    Checks, CliBadLine,
    ::testing::Values(
        BadLine{"NoWords", {}, ""},
        BadLine{"OneWord", {"-t"}, ""},
        BadLine{"LoneDashIsAnOperand", {"-", "lib.a"}, "one of options -dmpqrtsx is required"},
        BadLine{"ModifiersOnly", {"-cv", "lib.a"}, "one of options -dmpqrtsx is required"},
        BadLine{"SmallSThenBigS", {"-sS", "lib.a"}, "one of options -dmpqrtsx is required"},
        // Without an operation letter the first check already fails.
        BadLine{"AfterAndBeforeAlone", {"-ab", "pos", "lib.a", "x.o"},
                "one of options -dmpqrtsx is required"},
        BadLine{"AfterAndBefore", {"-mab", "pos", "lib.a", "x.o"},
                "only one of -a and -[bi] options allowed"},
        BadLine{"AfterAndInsert", {"-rai", "pos", "lib.a", "x.o"},
                "only one of -a and -[bi] options allowed"},
        BadLine{"NoPositionOperand", {"-ma", "-v"}, "no position operand specified"},
        BadLine{"DeleteWithList", {"-dt", "lib.a", "x.o"}, "illegal option combination for -d"},
        BadLine{"ListWithExtract", {"-tx", "lib.a"}, "illegal option combination for -t"},
        BadLine{"ListWithPosition", {"-ta", "x", "lib.a"}, "illegal option combination for -t"},
        BadLine{"QuickWithNewer", {"-qu", "lib.a", "x.o"}, "illegal option combination for -q"},
        BadLine{"PrintWithCreate", {"-pc", "lib.a"}, "illegal option combination for -p"},
        BadLine{"ExtractWithPosition", {"-xb", "p", "lib.a"}, "illegal option combination for -x"},
        BadLine{"ReplaceWithKeepTime", {"-ro", "lib.a", "x.o"}, "illegal option combination for -r"},
        BadLine{"MoveWithNewer", {"-mu", "lib.a", "x.o"}, "illegal option combination for -m"},
        BadLine{"PositionTakesTheArchive", {"-ma", "lib.a"}, "no archive specified"},
        BadLine{"NoArchiveAfterModifiers", {"-t", "-v"}, "no archive specified"},
        BadLine{"DeleteWithoutMembers", {"-d", "lib.a"}, "no archive members specified"},
        BadLine{"QuickWithoutMembers", {"q", "new.a"}, "no archive members specified"},
        BadLine{"ReplaceWithoutMembers", {"-rb", "x.o", "new.a"}, "no archive members specified"}),
    ByLabel());

TEST_F(CliTest, UnknownLetterGetsTheComplaintThenTheUsage)
{
    RunResult r = ar({"-tz", "lib.a"});
    EXPECT_EQ(r.status, 1);
    // This complaint carries the full invocation text, where the tool's own warnings say "ar: ".
    // The t before the z has no effect: nothing is listed.
    EXPECT_EQ(r.err, std::string(TEST_AR) + ": invalid option -- 'z'\n" + USAGE);
    EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, FirstWordWithoutDash)
{
    RunResult r = ar({"t", "lib.a"});
    EXPECT_EQ(r.status, 0) << describe(last, r);
    EXPECT_EQ(r.out, "x.o\n");
    EXPECT_EQ(r.err, "");
}

struct RanlibCase : Labelled {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;
    std::string err;
    std::string log;  // what ranlib was run with, "" for not at all
};
class CliRanlib : public CliTest, public ::testing::WithParamInterface<RanlibCase> {};

TEST_P(CliRanlib, RunsWhenTheRulesSay)
{
    const RanlibCase &c = GetParam();
    // Installed for the cases that expect no run too, so an empty log there means the tool chose
    // not to run ranlib, not that it could not.
    with_ranlib();
    RunResult r = ar(c.args, c.env);
    EXPECT_EQ(r.status, 0) << describe(last, r);
    EXPECT_EQ(r.out, c.out) << describe(last, r);
    EXPECT_EQ(r.err, c.err) << describe(last, r);
    EXPECT_EQ(log(), c.log);
}

// The odd mix of capitals is deliberate: the legacy cases pass only if the value is matched
// without regard to case.
const std::string LEGACY = "COMMAND_MODE=LeGaCy";

// The rules behind the table: s asks for ranlib -f in either mode, even for a listing; without s,
// an operation that writes runs ranlib -q, but not in legacy mode or with S; a plain listing runs
// none. With -s alone the tool does not need the archive to exist, as missing.a shows. The echo
// from -V puts a space after every word, the last one included, and appears only when ranlib runs.
INSTANTIATE_TEST_SUITE_P(
    Decisions, CliRanlib,
    ::testing::Values(
        RanlibCase{"TocAloneRunsOnlyRanlib", {"-s", "missing.a"}, {}, "", "", "./toolchain/bin/i686-keltra-osmira10-ranlib\n-f\nmissing.a\n--\n"},
        RanlibCase{"TocWithCreate", {"-sc", "lib.a"}, {}, "", "", ranlib_log("-f")},
        RanlibCase{"TocWithNewer", {"-su", "lib.a"}, {}, "", "", ranlib_log("-f")},
        RanlibCase{"BigSThenSmallSRunsNothing", {"-Ss", "lib.a"}, {}, "", "", ""},
        RanlibCase{"QuickDefaultMode", {"-q", "lib.a", "x.o"}, {}, "", "", ranlib_log("-q")},
        RanlibCase{"QuickLegacyMode", {"-q", "lib.a", "x.o"}, {LEGACY}, "", "", ""},
        RanlibCase{"QuickTocDefaultMode", {"-qs", "lib.a", "x.o"}, {}, "", "", ranlib_log("-f")},
        RanlibCase{"QuickTocLegacyMode", {"-qs", "lib.a", "x.o"}, {LEGACY}, "", "", ranlib_log("-f")},
        RanlibCase{"QuickForbidden", {"-qS", "lib.a", "x.o"}, {}, "", "", ""},
        RanlibCase{"OtherModeIsDefault", {"-q", "lib.a", "x.o"}, {"COMMAND_MODE=unix2003"}, "", "", ranlib_log("-q")},
        RanlibCase{"ReplaceCreateToc", {"rcs", "lib.a", "x.o"}, {}, "", "", ranlib_log("-f")},
        RanlibCase{"DeleteDefault", {"-d", "lib.a", "x.o"}, {}, "", "", ranlib_log("-q")},
        RanlibCase{"ListNeverInDefaultMode", {"-t", "lib.a"}, {}, "x.o\n", "", ""},
        RanlibCase{"ListNeverInLegacyMode", {"-t", "lib.a"}, {LEGACY}, "x.o\n", "", ""},
        RanlibCase{"ListWithToc", {"-ts", "lib.a"}, {}, "x.o\n", "", ranlib_log("-f")},
        RanlibCase{"EchoBeforeRanlib", {"-tsV", "lib.a"}, {}, "x.o\n", "+ " + RANLIB + " -f lib.a \n", ranlib_log("-f")},
        RanlibCase{"EchoWithoutRanlibWritesNothing", {"-tV", "lib.a"}, {}, "x.o\n", "", ""}),
    ByLabel());

// The message is only a notice: the archive is made, the status stays 0 and ranlib still follows
// with -q.
TEST_F(CliTest, ReplaceWithoutCreateFlagWarnsOnANewArchive)
{
    with_ranlib();
    RunResult r = ar({"-r", "new.a", "x.o"});
    EXPECT_EQ(r.status, 0) << describe(last, r);
    EXPECT_EQ(r.err, "ar: creating archive new.a\n");
    EXPECT_EQ(log(), RANLIB + "\n-q\nnew.a\n--\n");
}

TEST_F(CliTest, FailedOperationRunsNoRanlibEvenWithToc)
{
    with_ranlib();
    // With s a successful append would run ranlib -f, so the empty log shows that the failure
    // stopped it.
    RunResult r = ar({"-qs", "lib.a", "missing.o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ar: missing.o: No such file or directory\n");
    EXPECT_EQ(log(), "");
}

struct RanlibFailure : Labelled {
    std::string env;  // for the stand-in; "" = no stand-in installed
    std::string err;  // %s = the tool's invocation text
};
class CliRanlibFailure : public CliTest, public ::testing::WithParamInterface<RanlibFailure> {};

TEST_P(CliRanlibFailure, EndsWithStatusOne)
{
    const RanlibFailure &c = GetParam();
    if (!c.env.empty())
        with_ranlib();
    // X=1 is a filler for the case without a setting, since an empty string is no NAME=value pair.
    RunResult r = ar({"-s", "lib.a"}, {c.env.empty() ? "X=1" : c.env});
    std::string err = c.err;
    // Replaces every %s, as the Missing case has two. The loop ends only because the tool's path
    // does not itself contain %s.
    for (size_t at; (at = err.find("%s")) != std::string::npos;)
        err.replace(at, 2, TEST_AR);
    EXPECT_EQ(r.status, 1) << describe(last, r);
    EXPECT_EQ(r.err, err) << describe(last, r);
    EXPECT_EQ(r.out, "");
}

// Whatever ranlib's own status, the tool ends with 1. Signal 2 (SIGINT) gives just the general
// failure line, while signal 15 (SIGTERM) gives a fatal error that names ranlib instead of that
// line.
INSTANTIATE_TEST_SUITE_P(
    Endings, CliRanlibFailure,
    ::testing::Values(
        RanlibFailure{"Missing", "",
                      "%s: can't find or exec: " + RANLIB +
                          " (No such file or directory)\n%s: internal ranlib command failed\n"},
        RanlibFailure{"ExitsNonZero", "STANDIN_EXIT=3", "%s: internal ranlib command failed\n"},
        RanlibFailure{"Interrupted", "STANDIN_SIGNAL=2", "%s: internal ranlib command failed\n"},
        RanlibFailure{"Terminated", "STANDIN_SIGNAL=15", "%s: fatal error in " + RANLIB + "\n"}),
    ByLabel());

// Warnings name the tool by its last path component, fatal reports by the
// invocation text as typed.
TEST_F(CliTest, ShortNameInWarningsFullNameInFatalReports)
{
    make_dirs(dir / "tools");
    // A relative link target would be looked up from tools/, so TEST_AR has to be an absolute
    // path.
    ASSERT_EQ(symlink(TEST_AR, (dir / "tools/cross-ar").c_str()), 0);
    RunOptions o;
    o.cwd = dir.path();
    // Calls run() directly because ar() would put TEST_AR in front, and the name under test is the
    // link's. The missing file fails the append, so no ranlib report joins the warning.
    RunResult r = run({"./tools/cross-ar", "-q", "lib.a", "x.o", "missing.o"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cross-ar: missing.o: No such file or directory\n");
    r = run({"./tools/cross-ar", "-s", "lib.a"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "./tools/cross-ar: can't find or exec: " + RANLIB +
                         " (No such file or directory)\n./tools/cross-ar: internal ranlib command failed\n");
}

// Of T and L the later letter wins. With -LT the 19-character name is cut to its first 15,
// abcdefghijklmno, with a warning but status 0; with -TL it is stored whole and nothing is said.
// The listings at the end check the names really stored.
TEST_F(CliTest, TruncationLettersActInOrder)
{
    const std::string name = "abcdefghijklmnopq.o";
    write_file(dir / name, "long\n");
    RunResult r = ar({"-qcSLT", "t.a", name});
    EXPECT_EQ(r.status, 0) << describe(last, r);
    EXPECT_EQ(r.err, "ar: warning: abcdefghijklmnopq.o truncated to abcdefghijklmno\n");
    r = ar({"-qcSTL", "l.a", name});
    EXPECT_EQ(r.status, 0) << describe(last, r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ar({"-t", "t.a"}).out, "abcdefghijklmno\n");
    EXPECT_EQ(ar({"-t", "l.a"}).out, name + "\n");
}

// The shipped build keeps the tool chain's own path for ranlib: it echoes
// and tries that path, and reports that it cannot run it.
TEST(CliDefaultPrefix, RanlibIsTheToolChainsOwn)
{
    const std::string path =
        std::string(DEFAULT_TOOLCHAIN_PREFIX) + "/bin/i686-keltra-osmira10-ranlib";
    // If a real ranlib were there it would be run, and the expected failure would not come.
    if (file_exists(path))
        GTEST_SKIP() << path << " exists on this machine";
    TempDir dir;
    RunOptions o;
    o.cwd = dir.path();
    std::vector<std::string> argv = {DEFAULT_AR, "-V", "-s", "lib.a"};
    RunResult r = run(argv, o);
    const std::string me = DEFAULT_AR;
    EXPECT_EQ(r.status, 1) << describe(argv, r);
    EXPECT_EQ(r.out, "") << describe(argv, r);
    // The echo comes first, before the attempt to run. The directory holds no lib.a, yet no error
    // speaks of it: with -s alone the archive is left to ranlib.
    EXPECT_EQ(r.err, "+ " + path + " -f lib.a \n" + me + ": can't find or exec: " + path +
                         " (No such file or directory)\n" + me +
                         ": internal ranlib command failed\n")
        << describe(argv, r);
}

}  // namespace
