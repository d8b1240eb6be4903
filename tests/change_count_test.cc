// The archive's count of changes in place (its attribute user.ar.changes),
// readers' witness that a change came and went: every archive ar writes has
// one, every change in place moves it once (committed or undone), appends
// leave it; no change waits for the clock where there is one; a count that
// cannot be set, or cannot grow, does not stop a change.
#include <cctype>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixture.h"
#include "tests/harness.h"
#include "tests/journal_fixture.h"

namespace {

// The lines of a strace log that show a call of one of names; with -f each
// line begins with the pid.
int calls_in(const std::string &log, const std::vector<std::string> &names)
{
    int n = 0;
    for (const std::string &line : split_lines(log)) {
        size_t at = isdigit(static_cast<unsigned char>(line[0])) ? line.find_first_not_of("0123456789 ")
                                                                 : 0;
        for (const std::string &name : names)
            n += at != std::string::npos && line.compare(at, name.size() + 1, name + "(") == 0;
    }
    return n;
}

}  // namespace

TEST(ChangeCount, MovesOnceForEachChangeInPlaceAndNeverForAppends)
{
    TempDir dir;
    write_file(dir / "a.o", std::string(5000, 'a'));
    write_file(dir / "b.o", std::string(3001, 'b'));
    write_file(dir / "c.o", "c\n");
    if (!set_change_count(dir / "a.o"))
        GTEST_SKIP() << "this file system keeps no user attributes";
    struct Step {
        std::vector<std::string> args;
        const char *count;  // afterwards
        int status;
        const char *err;
    };
    const std::vector<Step> steps = {
        {{"-qcS", "lib.a", "a.o", "b.o"}, "0", 0, ""},  // a new archive: 0
        {{"-qS", "lib.a", "c.o"}, "0", 0, ""},          // an append
        {{"-rS", "lib.a", "b.o"}, "1", 0, ""},          // the same size, in place
        // A file that is missing: nothing changes.
        {{"-rS", "lib.a", "new.o"}, "1", 1, "ar: new.o: No such file or directory\n"},
        {{"-dS", "lib.a", "a.o"}, "2", 0, ""},
        {{"-mS", "lib.a", "b.o"}, "3", 0, ""},
        {{"-t", "lib.a"}, "3", 0, ""},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.args[0] + " " + s.args.back());
        Ran run = ar(dir, s.args);
        EXPECT_EQ(run.r.status, s.status) << run.text();
        EXPECT_EQ(run.r.err, s.err);
        EXPECT_EQ(change_count(dir / "lib.a"), s.count);
    }
    // A change in place that fails part-way and is undone moves it too: its
    // bytes were written and put back.
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    RunResult r = traced_ar(Strace().follow().log(dir / "log").trace(TRUNCATE_CALL).inject(
                                std::string(TRUNCATE_CALL) + ":error=EIO:when=1"),
                            dir, {"-dS", "lib.a", "b.o"})
                      .r;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "ar: lib.a: Input/output error\n");
    EXPECT_EQ(change_count(dir / "lib.a"), "4");
}

// Where the archive keeps a count, a change in place does not wait for the
// change time to move: on a file system with whole-second times that would
// be up to a second for every change.
TEST(ChangeCount, NoChangeWaitsForTheClockWhereThereIsACount)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    write_file(dir / "b.o", std::string(3001, 'b'));
    write_file(dir / "lib.a", archive_bytes({A, B, C}));
    if (!set_change_count(dir / "lib.a", "7"))
        GTEST_SKIP() << "this file system keeps no user attributes";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-rS", "lib.a", "b.o"}, {"-dS", "lib.a", "a.o"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r =
            traced_ar(Strace().follow().log(dir / "log").trace("nanosleep,clock_nanosleep"), dir,
                      args)
                .r;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(calls_in(read_file(dir / "log"), {"nanosleep", "clock_nanosleep"}), 0)
            << read_file(dir / "log");
    }
    EXPECT_EQ(change_count(dir / "lib.a"), "9");
}

// A count that cannot be used does not stop a change: one too large to
// grow, or no number at all, starts again from 0; one that cannot be set
// (the file system refuses to set attributes) is removed where it can be,
// and the change goes by the change time.
namespace {

struct CountCase : Labelled {
    const char *count;   // null: the archive has none
    const char *inject;  // for fsetxattr; "" for none
    const char *after;
};

class UnusableCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(UnusableCount, ACountThatCannotBeUsedStopsNoChange)
{
    const CountCase &c = GetParam();
    TempDir dir;
    write_file(dir / "b.o", std::string(3001, 'b'));
    write_file(dir / "lib.a", archive_bytes({A, B, C}));
    if (c.count != nullptr && !set_change_count(dir / "lib.a", c.count))
        GTEST_SKIP() << "this file system keeps no user attributes";
    RunResult r;
    if (c.inject[0] == '\0') {
        r = ar(dir, {"-dS", "lib.a", "a.o"}).r;
    } else {
        if (!strace_usable())
            GTEST_SKIP() << "strace cannot trace here";
        r = traced_ar(Strace().follow().trace("fsetxattr").inject(c.inject), dir,
                      {"-dS", "lib.a", "a.o"})
                .r;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir / "lib.a") == archive_bytes({B, C}));
    EXPECT_EQ(change_count(dir / "lib.a"), c.after);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"b.o", "lib.a"}));
}

INSTANTIATE_TEST_SUITE_P(
    ChangeCount, UnusableCount,
    ::testing::Values(CountCase{"TooLargeToGrow", "9223372036854775807", "", "1"},
                      CountCase{"AValueNoCountCanHave", "4611686018427387904", "", "1"},
                      CountCase{"NoNumber", "many", "", "1"},
                      CountCase{"Negative", "-3", "", "1"},
                      CountCase{"OneThatCannotBeSet", "5", "fsetxattr:error=EPERM", ""},
                      CountCase{"NoneAndNoneCanBeSet", nullptr, "fsetxattr:error=EPERM", ""}),
    ByLabel());

}  // namespace
