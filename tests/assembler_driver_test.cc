// Black-box tests of the assembler driver. The test build of `as`
// (TEST_AS) looks for its assemblers under ./toolchain, so every test works in
// its own temporary directory and puts stand-in assemblers at
// ./toolchain/i686-keltra-osmira10/lib/as/<name>/as. A stand-in appends its
// argument vector to $STANDIN_LOG, one word a line and "--" after it, then
// exits with $STANDIN_EXIT or dies of $STANDIN_SIGNAL.
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/harness.h"

namespace {

using Args = std::vector<std::string>;

// The path the test build tries and runs for an architecture name, as the
// driver writes it: relative, under the test prefix.
std::string as_path(const std::string &arch)
{
    return std::string(TEST_TOOLCHAIN_PREFIX) + "/i686-keltra-osmira10/lib/as/" + arch + "/as";
}

// The same path relative to the test directory, without the leading "./".
std::string as_relative(const std::string &arch)
{
    return as_path(arch).substr(2);
}

// What the stand-in logs for one run of the assembler of arch.
std::string logged(const std::string &arch, const Args &args)
{
    std::string s = as_path(arch) + "\n";
    for (const std::string &a : args)
        s += a + "\n";
    return s + "--\n";
}

// run_command's echo: "+ ", every word followed by a blank, a newline.
std::string echo(const std::string &arch, const Args &args)
{
    std::string s = "+ " + as_path(arch) + " ";
    for (const std::string &a : args)
        s += a + " ";
    return s + "\n";
}

std::string not_installed_line(const std::string &program, const std::string &arch)
{
    return program + ": assembler (" + as_path(arch) + ") for architecture " + arch +
           " not installed\n";
}

class AsDriver : public ::testing::Test {
protected:
    TempDir dir;

    void install(const std::string &arch) { install_standin(dir.path(), as_relative(arch)); }

    // A regular file without execute bits in the assembler's place.
    void install_unexecutable(const std::string &arch)
    {
        std::string path = dir / as_relative(arch);
        make_dirs(path.substr(0, path.rfind('/')));
        write_file(path, "#!/bin/sh\nexit 0\n", 0644);
    }

    // Runs the driver (TEST_AS unless program is given) in the test directory.
    RunResult as(const Args &args, const std::vector<std::string> &env = {},
                 const std::string &program = TEST_AS, const std::string &stdout_path = "")
    {
        argv_ = {program};
        argv_.insert(argv_.end(), args.begin(), args.end());
        RunOptions o;
        o.cwd = dir.path();
        o.env = {"STANDIN_LOG=" + log_path()};
        o.env.insert(o.env.end(), env.begin(), env.end());
        o.stdout_path = stdout_path;
        return run(argv_, o);
    }

    std::string log_path() const { return dir / "standin.log"; }
    std::string log() const { return file_exists(log_path()) ? read_file(log_path()) : ""; }
    void clear_log() const { unlink(log_path().c_str()); }

    std::string why(const RunResult &r) const { return describe(argv_, r) + "log:\n" + log(); }

    Args argv_;
};

const std::string program = TEST_AS;

}  // namespace

// ---------------------------------------------------------------------------
// Choice of the assembler

TEST_F(AsDriver, DefaultIsTheI386Assembler)
{
    install("i386");
    install("pentium4");
    RunResult r = as({"x.s"});
    EXPECT_EQ(r.status, 0) << why(r);
    EXPECT_EQ(r.out, "") << why(r);
    EXPECT_EQ(r.err, "") << why(r);
    EXPECT_EQ(log(), logged("i386", {"x.s"})) << why(r);
}

TEST_F(AsDriver, ArchNamesOfSeveralFamilies)
{
    const char *families[] = {"any",  "ppc64", "x86_64", "ppc",  "i386", "m68k",
                              "hppa", "sparc", "m88k",   "i860", "veo",  "arm"};
    for (const char *f : families)
        install(f);
    struct {
        const char *name;
        const char *family;
    } cases[] = {
        {"ppc7400", "ppc"},   {"little", "any"},    {"big", "any"},         {"any", "any"},
        {"ppc970-64", "ppc64"}, {"ppc970", "ppc"},  {"x86_64", "x86_64"},   {"i686", "i386"},
        {"pentium4", "i386"}, {"i386", "i386"},     {"m68040", "m68k"},     {"hppa7100LC", "hppa"},
        {"sparc", "sparc"},   {"m88k", "m88k"},     {"i860", "i860"},       {"veo2", "veo"},
        {"veo4", "veo"},      {"xscale", "arm"},    {"armv6", "arm"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        Args args = {"-arch", c.name, "-o", "x.o", "x.s"};
        RunResult r = as(args);
        EXPECT_EQ(r.status, 0) << why(r);
        EXPECT_EQ(r.out, "") << why(r);
        EXPECT_EQ(r.err, "") << why(r);
        EXPECT_EQ(log(), logged(c.family, args)) << why(r);
    }
}

TEST_F(AsDriver, UnknownNameIsUsedUnchanged)
{
    install("foo");
    install("I386");
    install("i386");
    RunResult r = as({"-arch", "foo", "x.s"});
    EXPECT_EQ(r.status, 0) << why(r);
    EXPECT_EQ(log(), logged("foo", {"-arch", "foo", "x.s"})) << why(r);

    // Names are case-sensitive: I386 is no table name and keeps its own place.
    clear_log();
    r = as({"-arch", "I386", "x.s"});
    EXPECT_EQ(r.status, 0) << why(r);
    EXPECT_EQ(log(), logged("I386", {"-arch", "I386", "x.s"})) << why(r);
}

TEST_F(AsDriver, UnknownNameNotInstalledIsReported)
{
    install("i386");
    RunResult r = as({"-arch", "foo", "x.s"});
    EXPECT_EQ(r.status, 1) << why(r);
    EXPECT_EQ(r.out, not_installed_line(program, "foo") + "Installed assemblers are:\n" +
                         as_path("i386") + " for architecture i386\n")
        << why(r);
    EXPECT_EQ(r.err, "") << why(r);
    EXPECT_EQ(log(), "") << "no assembler runs";
}

TEST_F(AsDriver, ArgumentVectorHandedOnUnchanged)
{
    install("ppc");
    install("i386");
    // Passed-over words, the -arch option and its name, empty words, blanks,
    // high bytes and many words: all reach the assembler as given.
    Args args = {"-o", "-arch", "-I", "inc dir", "", "-arch", "ppc750", "-V", "--0V",
                 "\xd6\xff", "-N", "x", "-m", "y", "--", "-"};
    for (int i = 0; i < 300; ++i)
        args.push_back("f" + std::to_string(i) + ".s");
    RunResult r = as(args);
    EXPECT_EQ(r.status, 0) << why(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(log(), logged("ppc", args)) << why(r);
    EXPECT_EQ(r.err, echo("ppc", args));
}

TEST_F(AsDriver, ProgramNameIsTheInvocationText)
{
    // Invoked as ./as: every message of the run, also the child's after
    // argv[0] was replaced, names ./as.
    ASSERT_EQ(symlink(TEST_AS, (dir / "as").c_str()), 0);
    install_unexecutable("i386");
    RunResult r = as({"x.s"}, {}, "./as");
    EXPECT_EQ(r.status, 1) << why(r);
    EXPECT_EQ(r.err, "./as: can't find or exec: " + as_path("i386") + " (Permission denied)\n")
        << why(r);

    r = as({"-arch", "foo"}, {}, "./as");
    EXPECT_EQ(r.status, 1) << why(r);
    EXPECT_EQ(r.out, not_installed_line("./as", "foo") + "Installed assemblers are:\n" +
                         as_path("i386") + " for architecture i386\n")
        << why(r);
    ASSERT_EQ(unlink((dir / as_relative("i386")).c_str()), 0);
    r = as({"-arch", "foo"}, {}, "./as");
    EXPECT_EQ(r.status, 1) << why(r);
    EXPECT_EQ(r.out, not_installed_line("./as", "foo") + "./as: no assemblers installed\n")
        << why(r);

    r = as({"-arch"}, {}, "./as");
    EXPECT_EQ(r.status, 1) << why(r);
    EXPECT_EQ(r.err, "./as: missing argument to -arch option\n") << why(r);
}

// ---------------------------------------------------------------------------
// The argument scan: each command line either runs an assembler (which one,
// and whether -V took effect, seen through the echo) or ends with a fatal
// message and status 1 before any lookup.

namespace {

struct ScanCase {
    Args args;
    const char *arch;   // the directory whose assembler runs; null for a fatal case
    bool verbose;       // the echo appears on standard error
    const char *fatal;  // the message after "<program>: " on standard error
};

const ScanCase scan_cases[] = {
    // Defaults and -arch
    {{"x.s"}, "i386", false, nullptr},
    {{}, "i386", false, nullptr},
    {{"-arch", "ppc7400", "-o", "x.o", "x.s"}, "ppc", false, nullptr},
    {{"-arch", "little", "x.s"}, "any", false, nullptr},
    {{"-arch", "ppc970-64", "x.s"}, "ppc64", false, nullptr},
    {{"x.s", "-arch", "ppc"}, "ppc", false, nullptr},
    // Every examined argument that ends in "arch" is the option.
    {{"--arch", "ppc", "x.s"}, "ppc", false, nullptr},
    {{"-Varch", "ppc", "x.s"}, "ppc", true, nullptr},
    {{"-march", "ppc", "x.s"}, "ppc", false, nullptr},
    {{"-arch=ppc", "x.s"}, "i386", false, nullptr},
    {{"-archx", "ppc", "x.s"}, "i386", false, nullptr},
    {{"-\xe1rch", "ppc", "x.s"}, "i386", false, nullptr},  // "arch" compared with high bits
    {{"--0arch", "ppc", "x.s"}, "i386", false, nullptr},
    // The word after -arch is visited too.
    {{"-arch", "-V", "x.s"}, "-V", true, nullptr},
    {{"-arch", "-o", "-V", "x.s"}, "-o", false, nullptr},
    // Scan errors
    {{"-arch"}, nullptr, false, "missing argument to -arch option"},
    {{"x.s", "-arch"}, nullptr, false, "missing argument to -arch option"},
    {{"-V", "--arch"}, nullptr, false, "missing argument to --arch option"},
    {{"-arch", "ppc", "-arch", "i386"}, nullptr, false,
     "more than one -arch option (not allowed, use cc(1) instead)"},
    {{"-Varch", "ppc", "-arch", "i386"}, nullptr, false,
     "more than one -arch option (not allowed, use cc(1) instead)"},
    {{"-arch", "ppc", "-Varch", "i386"}, nullptr, false,
     "more than one -Varch option (not allowed, use cc(1) instead)"},
    {{"-arch", "-arch", "x.s"}, nullptr, false,
     "more than one -arch option (not allowed, use cc(1) instead)"},
    {{"-arch", "ppc", "-arch"}, nullptr, false, "missing argument to -arch option"},
    {{"-arch", "-arch"}, nullptr, false, "missing argument to -arch option"},
    // -V, wherever its letter stands
    {{"-V", "x.s"}, "i386", true, nullptr},
    {{"x.s", "-V"}, "i386", true, nullptr},
    {{"-DVERSION", "x.s"}, "i386", true, nullptr},
    {{"-oV", "x.s"}, "i386", true, nullptr},
    {{"-\xd6", "x.s"}, "i386", true, nullptr},  // 0xD6 acts as "V"
    {{"-v", "x.s"}, "i386", false, nullptr},
    {{"V", "x.s"}, "i386", false, nullptr},
    // Arguments that are not examined
    {{"--0V", "x.s"}, "i386", false, nullptr},
    {{"--0", "-V", "x.s"}, "i386", true, nullptr},
    {{"--", "-V", "x.s"}, "i386", true, nullptr},
    {{"--V", "x.s"}, "i386", true, nullptr},
    {{"-", "-V", "x.s"}, "i386", true, nullptr},
    // Passed over: the word after an examined argument ending in I, N, m, o
    {{"-o", "-V", "x.s"}, "i386", false, nullptr},
    {{"-Ifoo", "-V", "x.s"}, "i386", false, nullptr},
    {{"-I", "-V", "x.s"}, "i386", false, nullptr},
    {{"-N", "-V", "x.s"}, "i386", false, nullptr},
    {{"-m", "-V", "x.s"}, "i386", false, nullptr},
    {{"-\xc9", "-V", "x.s"}, "i386", false, nullptr},  // 0xC9 acts as "I"
    {{"-\xef", "-V", "x.s"}, "i386", false, nullptr},  // 0xEF acts as "o"
    {{"-i", "-V", "x.s"}, "i386", true, nullptr},
    {{"-O", "-V", "x.s"}, "i386", true, nullptr},
    {{"-oI", "-V", "x.s"}, "i386", false, nullptr},
    {{"-Ix", "-V", "x.s"}, "i386", true, nullptr},   // only a last letter passes over
    {{"-mV", "-V", "x.s"}, "i386", true, nullptr},
    {{"-Nx", "-arch", "ppc", "x.s"}, "ppc", false, nullptr},
    {{"-om", "-arch", "ppc", "x.s"}, "i386", false, nullptr},
    {{"-o", "-arch", "ppc", "x.s"}, "i386", false, nullptr},
    {{"-o", "-arch"}, "i386", false, nullptr},
    {{"-o", "-o", "-V", "x.s"}, "i386", true, nullptr},
    {{"--0o", "-V", "x.s"}, "i386", true, nullptr},
    {{"x.s", "-o"}, "i386", false, nullptr},
    {{"o", "-V"}, "i386", true, nullptr},
};

}  // namespace

TEST_F(AsDriver, ScanCases)
{
    for (const char *arch : {"i386", "ppc", "any", "ppc64", "-V", "-o"})
        install(arch);
    for (const ScanCase &c : scan_cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += " '" + a + "'";
        SCOPED_TRACE("as" + line);
        clear_log();
        RunResult r = as(c.args);
        EXPECT_EQ(r.signal, 0) << why(r);
        EXPECT_EQ(r.out, "") << why(r);
        if (c.fatal != nullptr) {
            EXPECT_EQ(r.status, 1) << why(r);
            EXPECT_EQ(r.err, program + ": " + c.fatal + "\n") << why(r);
            EXPECT_EQ(log(), "") << "no assembler runs";
        } else {
            EXPECT_EQ(r.status, 0) << why(r);
            EXPECT_EQ(log(), logged(c.arch, c.args)) << why(r);
            EXPECT_EQ(r.err, c.verbose ? echo(c.arch, c.args) : "") << why(r);
        }
    }
}

// ---------------------------------------------------------------------------
// The -V echo and the assembler's verdict

TEST_F(AsDriver, VerboseEchoComesBeforeTheChild)
{
    install("ppc");
    Args args = {"-V", "-arch", "ppc603e", "x.s"};
    // The stand-in is killed by SIGTERM: its death is reported after the echo.
    RunResult r = as(args, {"STANDIN_SIGNAL=" + std::to_string(SIGTERM)});
    EXPECT_EQ(r.status, 1) << why(r);
    EXPECT_EQ(r.err, echo("ppc", args) + program + ": fatal error in " + as_path("ppc") + "\n")
        << why(r);
    EXPECT_EQ(log(), logged("ppc", args));

    // A child that cannot exec writes its line after the echo as well.
    install_unexecutable("i386");
    r = as({"-V", "x.s"});
    EXPECT_EQ(r.status, 1) << why(r);
    EXPECT_EQ(r.err, echo("i386", {"-V", "x.s"}) + program + ": can't find or exec: " +
                         as_path("i386") + " (Permission denied)\n")
        << why(r);
}

TEST_F(AsDriver, ExitStatuses)
{
    install("i386");
    struct {
        const char *env;
        int status;
        bool fatal;
    } cases[] = {
        {"STANDIN_EXIT=0", 0, false},
        {"STANDIN_EXIT=1", 1, false},
        {"STANDIN_EXIT=3", 1, false},
        {"STANDIN_EXIT=255", 1, false},
        {"STANDIN_SIGNAL=2", 1, false},   // SIGINT: a plain failure
        {"STANDIN_SIGNAL=15", 1, true},   // SIGTERM: fatal
        {"STANDIN_SIGNAL=9", 1, true},    // SIGKILL: fatal
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        clear_log();
        RunResult r = as({"x.s"}, {c.env});
        EXPECT_EQ(r.signal, 0) << why(r);
        EXPECT_EQ(r.status, c.status) << why(r);
        EXPECT_EQ(r.out, "") << why(r);
        EXPECT_EQ(r.err, c.fatal ? program + ": fatal error in " + as_path("i386") + "\n" : "")
            << why(r);
        EXPECT_EQ(log(), logged("i386", {"x.s"}));
    }
}

TEST_F(AsDriver, AssemblerThatCannotBeExecuted)
{
    // It exists, so it is run; execve refuses a file without execute bits,
    // also for root.
    install_unexecutable("i386");
    RunResult r = as({"x.s"});
    EXPECT_EQ(r.status, 1) << why(r);
    EXPECT_EQ(r.out, "") << why(r);
    EXPECT_EQ(r.err, program + ": can't find or exec: " + as_path("i386") + " (Permission denied)\n")
        << why(r);
}

// ---------------------------------------------------------------------------
// The not-installed report

// What is put in an assembler's place before a run.
enum class Put {
    Assembler,     // the stand-in
    PlainFile,     // a file without execute bits: only its existence counts
    EmptyDirectory,  // the architecture's directory without an assembler
};

struct Installed {
    const char *arch;
    Put what;
};

struct ReportCase : Labelled {
    std::vector<Installed> installed;  // in the order they are made
    Args args;
    const char *missing;               // the architecture whose assembler is missing
    Args listed;                       // the report's list, in its order
};

class AsReport : public AsDriver, public ::testing::WithParamInterface<ReportCase> {};

// The driver says which assembler is missing, then lists every installed
// one in the order of the architecture table (or says there is none), on
// standard output, and runs nothing.
TEST_P(AsReport, NamesTheMissingAssemblerAndListsTheInstalledOnes)
{
    const ReportCase &c = GetParam();
    for (const Installed &i : c.installed) {
        if (i.what == Put::Assembler) {
            install(i.arch);
        } else if (i.what == Put::PlainFile) {
            install_unexecutable(i.arch);
        } else {
            std::string path = dir / as_relative(i.arch);
            make_dirs(path.substr(0, path.rfind('/')));
        }
    }
    RunResult r = as(c.args);
    std::string out = not_installed_line(program, c.missing);
    if (c.listed.empty())
        out += program + ": no assemblers installed\n";
    else
        out += "Installed assemblers are:\n";
    for (const std::string &arch : c.listed)
        out += as_path(arch) + " for architecture " + arch + "\n";
    EXPECT_EQ(r.status, 1) << why(r);
    EXPECT_EQ(r.out, out) << why(r);
    EXPECT_EQ(r.err, "") << "no echo: nothing runs; " << why(r);
    EXPECT_EQ(log(), "");
}

INSTANTIATE_TEST_SUITE_P(
    , AsReport,
    ::testing::Values(
        ReportCase{"NoneInstalled", {}, {"-arch", "foo", "x.s"}, "foo", {}},
        // Without -arch the host's family is the one missing.
        ReportCase{"NoneInstalledForTheHost", {}, {"-V", "x.s"}, "i386", {}},
        ReportCase{"OneInstalled", {{"ppc", Put::Assembler}}, {"-arch", "m68030", "x.s"},
                   "m68k", {"ppc"}},
        // Made in an order unlike the table's, the first row and the last
        // included; foo and I386 name no row.
        ReportCase{"SeveralInTableOrder",
                   {{"armv6", Put::Assembler},
                    {"veo2", Put::Assembler},
                    {"any", Put::Assembler},
                    {"i386", Put::Assembler},
                    {"little", Put::Assembler},
                    {"ppc7400", Put::Assembler},
                    {"hppa", Put::PlainFile},
                    {"foo", Put::Assembler},
                    {"I386", Put::Assembler},
                    {"x86_64", Put::EmptyDirectory}},
                   {"-arch", "sparc", "x.s"},
                   "sparc",
                   {"any", "little", "i386", "hppa", "ppc7400", "veo2", "armv6"}},
        // ppc7400 is installed under its own name, but the driver runs
        // only the family's assembler.
        ReportCase{"NamesTheFamilyNotTheMember", {{"ppc7400", Put::Assembler}},
                   {"-arch", "ppc7400", "x.s"}, "ppc", {"ppc7400"}}),
    ByLabel());

TEST_F(AsDriver, ReportThatCannotBeWrittenIsNotLostSilently)
{
    if (!file_exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    install("ppc");
    RunResult r = as({"-arch", "foo", "x.s"}, {}, TEST_AS, "/dev/full");
    EXPECT_EQ(r.status, 1) << why(r);
    EXPECT_EQ(r.err, program + ": can't write to standard output (No space left on device)\n")
        << why(r);
}

// ---------------------------------------------------------------------------
// The build with the default tool-chain prefix

TEST(AsDefaultPrefix, ReportNamesTheInstalledPath)
{
    const std::string expected =
        std::string(DEFAULT_TOOLCHAIN_PREFIX) + "/i686-keltra-osmira10/lib/as/nosucharch/as";
    if (file_exists(expected))
        GTEST_SKIP() << expected << " exists on this machine";
    TempDir dir;
    Args argv = {DEFAULT_AS, "-arch", "nosucharch", "x.s"};
    RunOptions o;
    o.cwd = dir.path();
    RunResult r = run(argv, o);
    EXPECT_EQ(r.status, 1) << describe(argv, r);
    const std::string first = std::string(DEFAULT_AS) + ": assembler (" + expected +
                              ") for architecture nosucharch not installed\n";
    EXPECT_EQ(r.out.substr(0, first.size()), first) << describe(argv, r);
    // What follows depends on the machine: the installed list or the
    // no-assemblers line.
    const std::string rest = r.out.substr(std::min(first.size(), r.out.size()));
    EXPECT_TRUE(rest == std::string(DEFAULT_AS) + ": no assemblers installed\n" ||
                rest.compare(0, 26, "Installed assemblers are:\n") == 0)
        << describe(argv, r);
    EXPECT_EQ(r.err, "") << describe(argv, r);
}
