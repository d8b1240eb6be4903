// What -x costs and keeps for each member: the system calls of many small
// members (counted with strace -c: the open, write, chmod and close of each
// file, and the looks at the archive at most every 16 members), the mode a
// file ends with and the mode 0200 of one a kill leaves part-way, and no
// partial file when the write of a small member, taken from the read-ahead
// window, fails or the archive ends inside it.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

// Members of 1 to 7 bytes, as many small objects are.
constexpr int MEMBERS = 2000;
// The walk reads the clock every 16 members and looks at most that often
// where nothing was read; a look is one status call, or with a count of
// changes that call, the two reads of the first bytes and the count's.
constexpr int LOOK_EVERY = 16;
constexpr int CALLS_PER_LOOK = 4;
// What the window's refills over a larger archive add: their reads, and
// the signals let go and a look before each.
constexpr int WINDOW_CALLS = 40;

std::vector<Member> small_members(int n)
{
    std::vector<Member> out;
    for (int i = 0; i < n; ++i) {
        char name[16];
        snprintf(name, sizeof name, "s%05d.o", i);
        out.push_back(Member{name, filler(1 + i % 7, static_cast<unsigned>(i)),
                             1700000000 + i, 0, 0, 0100644});
    }
    return out;
}

// Runs ar with args in dir under strace -c, with the umask given; the
// counts of its calls (the summary goes to logs).
std::map<std::string, long> traced_counts(const TempDir &dir, const TempDir &logs,
                                          const std::vector<std::string> &args, mode_t mask,
                                          Ran *ran)
{
    mode_t saved = umask(mask);
    *ran = traced_ar(Strace().summary().log(logs / "summary"), dir, args);
    umask(saved);
    return call_counts(read_file(logs / "summary"));
}

struct CountCase : Labelled {
    bool counted;  // the archive keeps a count of changes in place
};

class ExtractCalls : public ::testing::TestWithParam<CountCase> {};

// Whether this file system keeps the count of changes that the counted
// rows give their archives.
bool keeps_counts()
{
    TempDir dir;
    write_file(dir / "probe", "");
    return set_change_count(dir / "probe", "3");
}

// The calls of a run of -x of the archive of members, in a directory of
// its own; the total in *total.
std::map<std::string, long> extraction_counts(const std::vector<Member> &members, bool counted,
                                              long *total)
{
    TempDir dir, logs;
    write_file(logs / "lib.a", archive_bytes(members));
    if (counted) {
        EXPECT_TRUE(set_change_count(logs / "lib.a", "3"));
    }
    Ran x;
    std::map<std::string, long> calls = traced_counts(dir, logs, {"-x", logs / "lib.a"}, 022, &x);
    EXPECT_EQ(x.r.status, 0) << x.text();
    for (const Member &m : members)
        EXPECT_EQ(read_file(dir / m.name), m.data) << m.name;
    *total = 0;
    for (const auto &c : calls)
        *total += c.second;
    return calls;
}

// Measured against a run of one member, so that what the start of a run
// costs (more in a build with sanitizers) is not counted against each file.
TEST_P(ExtractCalls, ManySmallMembersCostTheirFilesOpenWriteChmodAndCloseAlone)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    if (GetParam().counted && !keeps_counts())
        GTEST_SKIP() << "no user attributes here";
    std::vector<Member> members = small_members(MEMBERS);
    long one_total = 0, total = 0;
    std::map<std::string, long> one = extraction_counts({members[0]}, GetParam().counted,
                                                        &one_total);
    ASSERT_FALSE(one.empty()) << "no summary of calls";
    std::map<std::string, long> calls = extraction_counts(members, GetParam().counted, &total);
    ASSERT_FALSE(calls.empty()) << "no summary of calls";
    const long more = MEMBERS - 1;
    EXPECT_EQ(call_count(calls, "write") - call_count(one, "write"), more);
    EXPECT_EQ(call_count(calls, "fchmod") - call_count(one, "fchmod"), more);
    EXPECT_EQ(call_count(calls, "openat") - call_count(one, "openat"), more);
    EXPECT_EQ(call_count(calls, "close") - call_count(one, "close"), more);
    auto added = [&](const char *call) { return call_count(calls, call) - call_count(one, call); };
    EXPECT_LE(added("rt_sigprocmask"), WINDOW_CALLS);
    EXPECT_LE(added("newfstatat") + added("fstat"), MEMBERS / LOOK_EVERY + WINDOW_CALLS);
    EXPECT_LE(total - one_total, 4L * more + CALLS_PER_LOOK * MEMBERS / LOOK_EVERY + WINDOW_CALLS);
}

INSTANTIATE_TEST_SUITE_P(Archives, ExtractCalls,
                         ::testing::Values(CountCase{{"WithoutCount"}, false},
                                           CountCase{{"WithCount"}, true}),
                         ByLabel());

// The file ends with the member's mode exactly, whatever the umask, by one
// chmod once its data is in.
struct ModeCase : Labelled {
    mode_t mask;
    unsigned mode;
    const char *operand;  // "" for all members
};

class ExtractMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ExtractMode, EndsWithTheMembersModeWhateverTheUmask)
{
    const ModeCase &c = GetParam();
    TempDir dir, logs;
    make_dirs(dir / "sub");
    write_file(logs / "lib.a", archive_bytes({Member{"a.o", "alpha", 1700000000, 0, 0, c.mode}}));
    std::vector<std::string> args = {"-x", logs / "lib.a"};
    if (*c.operand != '\0')
        args.push_back(c.operand);
    std::string made = dir / (*c.operand != '\0' ? c.operand : "a.o");
    if (strace_usable()) {
        Ran x;
        std::map<std::string, long> calls = traced_counts(dir, logs, args, c.mask, &x);
        EXPECT_EQ(x.r.status, 0) << x.text();
        EXPECT_EQ(call_count(calls, "fchmod"), 1) << read_file(logs / "summary");
    } else {
        mode_t saved = umask(c.mask);
        Ran x = ar(dir, args);
        umask(saved);
        EXPECT_EQ(x.r.status, 0) << x.text();
    }
    EXPECT_EQ(read_file(made), "alpha");
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode & 07777);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ExtractMode,
    ::testing::Values(ModeCase{{"UmaskLeavesTheMode"}, 022, 0100644, ""},
                      ModeCase{{"NoUmask"}, 0, 0100777, ""},
                      ModeCase{{"UmaskTakesBits"}, 077, 0100644, ""},
                      ModeCase{{"SetUserId"}, 022, 0104755, ""},
                      ModeCase{{"NameInADirectory"}, 022, 0100640, "sub/a.o"}),
    ByLabel());

// A kill at the write of a member's data leaves its file as far as it got,
// with mode 0200: a file cut short is no one else's to read or run.
TEST(ExtractKilled, AKillAtTheWriteLeavesTheFileWithMode0200)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    write_file(dir / "lib.a", archive_bytes({Member{"a.o", "alpha", 1700000000, 0, 0, 0100755}}));
    Ran x = traced_ar(Strace().signal_at("write", "SIGKILL", 1), dir, {"-x", "lib.a"});
    EXPECT_EQ(x.r.signal, SIGKILL) << x.text();
    EXPECT_EQ(read_file(dir / "a.o"), "");
    struct stat st;
    ASSERT_EQ(stat((dir / "a.o").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0200u);
}

// A small member's write that fails, or its data cut short by the end of
// the archive: the file the run made for it is gone, a file that was there
// has its bytes, mode and times back, and the members before it stay.
struct SmallFailure : Labelled {
    bool cut;      // the archive ends inside b.o's data; else its write fails
    bool existed;  // b.o was there before the run
    std::string err;
};

class ExtractSmallMember : public ::testing::TestWithParam<SmallFailure> {};

TEST_P(ExtractSmallMember, FailureInsideItLeavesNoPartialFile)
{
    const SmallFailure &c = GetParam();
    if (!c.cut && !strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    // Old contents long enough to be kept aside by the kernel's copy, so
    // that the only writes are the members' own.
    const std::string old = filler(8000, 3);
    TempDir dir;
    std::string bytes = archive_bytes({Member{"a.o", "AAA"}, Member{"b.o", "BBBBB"},
                                       Member{"c.o", "CC"}});
    if (c.cut)
        bytes = archive_bytes({Member{"a.o", "AAA"}}) +
                member_bytes(Member{"b.o", "BBBBB"}).substr(0, 60 + 3);
    write_file(dir / "lib.a", bytes);
    if (c.existed) {
        write_file(dir / "b.o", old, 0604);
        set_mtime(dir / "b.o", 1000);
    }
    Ran x = c.cut ? ar(dir, {"-x", "lib.a"})
                  : traced_ar(Strace().trace("write").inject("write:error=ENOSPC:when=2"), dir,
                              {"-x", "lib.a"});
    EXPECT_EQ(x.r.status, 1) << x.text();
    EXPECT_EQ(x.r.err, c.err) << x.text();
    EXPECT_EQ(read_file(dir / "a.o"), "AAA");
    EXPECT_FALSE(file_exists(dir / "c.o"));
    if (!c.existed) {
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.o", "lib.a"}));
        return;
    }
    struct stat st;
    ASSERT_EQ(stat((dir / "b.o").c_str(), &st), 0);
    EXPECT_TRUE(read_file(dir / "b.o") == old) << "b.o not put back";
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_mtime, 1000);
}

const std::string FULL = "ar: b.o: No space left on device\n";
const std::string CUT = "ar: lib.a: Invalid argument\n";

INSTANTIATE_TEST_SUITE_P(
    Failures, ExtractSmallMember,
    ::testing::Values(SmallFailure{{"WriteFailsNewFile"}, false, false, FULL},
                      SmallFailure{{"WriteFailsOverAFile"}, false, true, FULL},
                      SmallFailure{{"ArchiveCutShortNewFile"}, true, false, CUT},
                      SmallFailure{{"ArchiveCutShortOverAFile"}, true, true, CUT}),
    ByLabel());

}  // namespace
