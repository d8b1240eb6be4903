// What -x costs and keeps for each member: the system calls of many small
// members (counted with strace -c: open, write and close of each file, and
// the looks at the archive at most every 16 members), the mode a file gets
// whether its creation gives it or a chmod does, and no partial file when
// the write of a small member, taken from the read-ahead window, fails or
// the archive ends inside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <linux/magic.h>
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
// The start and end of a run: the loader, the archive's open and recovery,
// the window's reads.
constexpr int FIXED_CALLS = 120;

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

// The calls of a strace -c -f summary by name.
std::map<std::string, long> call_counts(const std::string &summary)
{
    std::map<std::string, long> calls;
    std::istringstream in(summary);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string word;
        while (fields >> word)
            f.push_back(word);
        // "% time seconds usecs/call calls [errors] syscall"
        if (f.size() < 5 || !isdigit(static_cast<unsigned char>(f[0][0])) || f.back() == "total")
            continue;
        calls[f.back()] = std::stol(f[3]);
    }
    return calls;
}

long of(const std::map<std::string, long> &calls, const std::string &name)
{
    auto it = calls.find(name);
    return it == calls.end() ? 0 : it->second;
}

// Whether files made in dir get the mode their creation asks for, less the
// umask, as ar counts on before it leaves out a chmod.
bool keeps_modes(const std::string &dir)
{
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) != 0)
        return false;
    return fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC ||
           fs.f_type == BTRFS_SUPER_MAGIC || fs.f_type == TMPFS_MAGIC;
}

// Runs ar with args in dir under strace -c -f (and with the umask given);
// the counts of its calls.
std::map<std::string, long> traced_counts(const TempDir &dir, const TempDir &logs,
                                          const std::vector<std::string> &args, mode_t mask,
                                          RunResult *result)
{
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-c", "-o", logs / "summary", TEST_AR};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opt;
    opt.cwd = dir.path();
    mode_t saved = umask(mask);
    *result = run(argv, opt);
    umask(saved);
    return call_counts(read_file(logs / "summary"));
}

struct CountCase {
    const char *label;
    bool counted;  // the archive keeps a count of changes in place
};

class ExtractCalls : public ::testing::TestWithParam<CountCase> {};

TEST_P(ExtractCalls, ManySmallMembersCostTheirFilesOpenWriteAndCloseAlone)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir, logs;
    std::vector<Member> members = small_members(MEMBERS);
    write_file(logs / "lib.a", archive_bytes(members));
    if (GetParam().counted && !set_change_count(logs / "lib.a", "3"))
        GTEST_SKIP() << "no user attributes here";
    RunResult r;
    std::map<std::string, long> calls =
        traced_counts(dir, logs, {"-x", logs / "lib.a"}, 022, &r);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const Member &m : members)
        ASSERT_EQ(read_file(dir / m.name), m.data) << m.name;
    long total = 0;
    for (const auto &c : calls)
        total += c.second;
    long chmods = keeps_modes(dir.path()) ? 0 : MEMBERS;
    EXPECT_EQ(of(calls, "write"), MEMBERS);
    EXPECT_EQ(of(calls, "fchmod"), chmods);
    EXPECT_LE(of(calls, "openat"), MEMBERS + FIXED_CALLS);
    EXPECT_LE(of(calls, "close"), MEMBERS + FIXED_CALLS);
    EXPECT_LE(of(calls, "rt_sigprocmask"), FIXED_CALLS);
    EXPECT_LE(of(calls, "newfstatat") + of(calls, "fstat"), MEMBERS / LOOK_EVERY + FIXED_CALLS);
    EXPECT_LE(total, 3L * MEMBERS + chmods + CALLS_PER_LOOK * MEMBERS / LOOK_EVERY + FIXED_CALLS)
        << read_file(logs / "summary");
}

INSTANTIATE_TEST_SUITE_P(Archives, ExtractCalls,
                         ::testing::Values(CountCase{"WithoutCount", false},
                                           CountCase{"WithCount", true}),
                         [](const ::testing::TestParamInfo<CountCase> &i) {
                             return std::string(i.param.label);
                         });

// The file gets the member's mode exactly, with the umask or without: where
// the creation can give it, with no chmod; where the umask takes bits away,
// or the mode has a set-id bit, or the name leads into a directory, by one.
TEST(ExtractMode, ExactWhetherTheCreationOrAChmodGivesIt)
{
    struct Case {
        const char *label;
        mode_t mask;
        unsigned mode;
        const char *operand;  // "" for all members
        bool chmod;           // a chmod is needed where the directory keeps modes
    };
    const std::vector<Case> cases = {
        {"umask leaves the mode", 022, 0100644, "", false},
        {"no umask", 0, 0100777, "", false},
        {"umask takes bits", 077, 0100644, "", true},
        {"set-user-id", 022, 0104755, "", true},
        {"name in a directory", 022, 0100640, "sub/a.o", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir, logs;
        make_dirs(dir / "sub");
        write_file(logs / "lib.a", archive_bytes({Member{"a.o", "alpha", 1700000000, 0, 0, c.mode}}));
        std::vector<std::string> args = {"-x", logs / "lib.a"};
        if (*c.operand != '\0')
            args.push_back(c.operand);
        std::string made = dir / (*c.operand != '\0' ? c.operand : "a.o");
        if (!strace_usable()) {
            mode_t saved = umask(c.mask);
            Ran x = ar(dir, args);
            umask(saved);
            EXPECT_EQ(x.r.status, 0) << x.text();
        } else {
            RunResult r;
            std::map<std::string, long> calls = traced_counts(dir, logs, args, c.mask, &r);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(of(calls, "fchmod"), c.chmod || !keeps_modes(dir.path()) ? 1 : 0);
        }
        EXPECT_EQ(read_file(made), "alpha");
        struct stat st;
        ASSERT_EQ(stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode & 07777);
    }
}

// A small member's write that fails, or its data cut short by the end of
// the archive: the file the run made for it is gone, a file that was there
// has its bytes, mode and times back, and the members before it stay.
TEST(ExtractSmallMember, FailureInsideItLeavesNoPartialFile)
{
    struct Case {
        const char *label;
        bool cut;  // the archive ends inside b.o's data; else its write fails
        std::string err;
    };
    const std::vector<Case> cases = {
        {"write fails", false, "ar: b.o: No space left on device\n"},
        {"archive cut short", true, "ar: " + std::string("lib.a") + ": Invalid argument\n"},
    };
    // Old contents long enough to be kept aside by the kernel's copy, so
    // that the only writes are the members' own.
    const std::string old = filler(8000, 3);
    for (const Case &c : cases) {
        for (bool existed : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (existed ? ", over an existing file" : ", new file"));
            TempDir dir, logs;
            std::string bytes = archive_bytes({Member{"a.o", "AAA"}, Member{"b.o", "BBBBB"},
                                               Member{"c.o", "CC"}});
            if (c.cut)
                bytes = archive_bytes({Member{"a.o", "AAA"}}) +
                        member_bytes(Member{"b.o", "BBBBB"}).substr(0, 60 + 3);
            write_file(dir / "lib.a", bytes);
            if (existed) {
                write_file(dir / "b.o", old, 0604);
                set_mtime(dir / "b.o", 1000);
            }
            std::vector<std::string> argv;
            if (!c.cut) {
                if (!strace_usable())
                    GTEST_SKIP() << "strace cannot trace here";
                argv = {"/usr/bin/strace", "-qq", "-o", logs / "log", "-e", "trace=write", "-e",
                        "inject=write:error=ENOSPC:when=2"};
            }
            argv.insert(argv.end(), {TEST_AR, "-x", "lib.a"});
            RunOptions in_dir;
            in_dir.cwd = dir.path();
            RunResult r = run(argv, in_dir);
            EXPECT_TRUE(r.status == 1 && r.err == c.err) << describe(argv, r);
            EXPECT_EQ(read_file(dir / "a.o"), "AAA");
            EXPECT_FALSE(file_exists(dir / "c.o"));
            if (!existed) {
                EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.o", "lib.a"}));
                continue;
            }
            struct stat st;
            ASSERT_EQ(stat((dir / "b.o").c_str(), &st), 0);
            EXPECT_TRUE(read_file(dir / "b.o") == old) << "b.o not put back";
            EXPECT_EQ(st.st_mode & 07777, 0604u);
            EXPECT_EQ(st.st_mtime, 1000);
        }
    }
}

}  // namespace
