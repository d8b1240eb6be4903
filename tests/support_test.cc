// Unit tests of the support library: string joining, allocation, the
// message forms of the fatal reporters, the child runner and the argument
// list.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child.h"
#include "support/diag.h"
#include "support/mem.h"
#include "tests/harness.h"

namespace {

TEST(StringJoin, ConcatenatesUpToTheNullAndCountsEmptyTexts)
{
    char *s = string_join("a", "", "bc", nullptr);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(strlen(s), 3u);
    free(s);
}

TEST(StringJoin, OnlyTheTerminatorGivesANewEmptyText)
{
    char *s = string_join(static_cast<const char *>(nullptr), nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    free(s);
}

TEST(MemAlloc, ZeroBytesGiveNullWithoutAMessage)
{
    EXPECT_EQ(mem_alloc(0), nullptr);
    EXPECT_EQ(mem_realloc(nullptr, 0), nullptr);
    void *p = mem_realloc(nullptr, 16);
    ASSERT_NE(p, nullptr);
    p = mem_realloc(p, 4096);
    ASSERT_NE(p, nullptr);
    free(p);
}

// The reporters end the process, so they run in a death-test child whose
// stderr is matched whole.
TEST(MemAllocDeathTest, ExhaustionIsFatalWithTheSystemText)
{
    program_name = "/usr/bin/ar";
    std::string oom = strerror(ENOMEM);
    // More than any address space holds: half of it can be had by a 32-bit
    // process on a 64-bit kernel.
    constexpr size_t too_much = SIZE_MAX - 65535;
    // In a build with AddressSanitizer its allocator notes the refused
    // request first.
    std::string note;
#if defined(__SANITIZE_ADDRESS__)
    note = "(==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n)?";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    note = "(==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n)?";
#endif
#endif
    EXPECT_EXIT(mem_alloc(too_much), ::testing::ExitedWithCode(1),
                "^" + note + "/usr/bin/ar: virtual memory exhausted \\(malloc failed\\) \\(" + oom +
                    "\\)\n$");
    EXPECT_EXIT(
        {
            void *p = mem_alloc(8);
            mem_realloc(p, too_much);
        },
        ::testing::ExitedWithCode(1),
        "^" + note + "/usr/bin/ar: virtual memory exhausted \\(realloc failed\\) \\(" + oom +
            "\\)\n$");
}

TEST(DieDeathTest, MessageFormsUseTheFullInvocationName)
{
    program_name = "./tools/ar";
    EXPECT_EXIT(die("fatal error in %s", "x"), ::testing::ExitedWithCode(1),
                "^\\./tools/ar: fatal error in x\n$");
    errno = ENOENT;
    EXPECT_EXIT(die_errno("can't find or exec: %s", "/x"), ::testing::ExitedWithCode(1),
                "^\\./tools/ar: can't find or exec: /x \\(No such file or directory\\)\n$");
}

TEST(ArgList, FirstArrayHolds127ArgumentsAndTheNull)
{
    arglist_reset();
    for (int i = 0; i < 127; ++i)
        arglist_add("w");
    EXPECT_EQ(arg_list.length, 127);
    EXPECT_EQ(arg_list.slots, 128);
    EXPECT_EQ(arg_list.vector[127], nullptr);
    arglist_add("w");
    EXPECT_EQ(arg_list.length, 128);
    EXPECT_EQ(arg_list.slots, 256);
    EXPECT_EQ(arg_list.vector[128], nullptr);
    for (int i = 0; i < 128; ++i)
        arglist_add("w");
    EXPECT_EQ(arg_list.slots, 512);

    // A reset keeps the storage; the next command holds only its own words.
    arglist_reset();
    arglist_add("a");
    arglist_add("b");
    arglist_add("c");
    EXPECT_EQ(arg_list.slots, 512);
    EXPECT_EQ(arg_list.length, 3);
    EXPECT_STREQ(arg_list.vector[2], "c");
    EXPECT_EQ(arg_list.vector[3], nullptr);
}

// Runs body in a child with stdout and stderr sent to files of dir; returns
// how the child ended and what it wrote.
struct ChildRun {
    int status = -1;
    int signal = 0;
    std::string out, err;
};

template <typename Body>
ChildRun in_child(const TempDir &dir, Body body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ChildRun r;
    if (WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    else
        r.signal = WTERMSIG(status);
    r.out = read_file(dir / "out");
    r.err = read_file(dir / "err");
    return r;
}

struct RunCase : Labelled {
    const char *env;  // for the stand-in
    int result;
    int status;       // of the process: 0 when run_command returned
    const char *err;  // stderr; %s stands for the program path
};

class RunCommand : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCommand, JudgesHowTheChildEnded)
{
    const RunCase &c = GetParam();
    TempDir dir;
    ChildRun r = in_child(dir, [&] {
        program_name = "tool";
        if (*c.env != '\0')
            putenv(const_cast<char *>(c.env));
        char *args[] = {const_cast<char *>(STANDIN), const_cast<char *>("-q"),
                        const_cast<char *>("lib.a"), nullptr};
        printf("result %d\n", run_command(args, 0));
        return 0;
    });
    std::string err = c.err;
    size_t at = err.find("%s");
    if (at != std::string::npos)
        err.replace(at, 2, STANDIN);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, err);
    if (c.status == 0) {
        EXPECT_EQ(r.out, "result " + std::to_string(c.result) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RunCommand,
    ::testing::Values(RunCase{"ExitZero", "", 1, 0, ""},
                      RunCase{"ExitThree", "STANDIN_EXIT=3", 0, 0, ""},
                      RunCase{"Interrupted", "STANDIN_SIGNAL=2", 0, 0, ""},
                      RunCase{"Terminated", "STANDIN_SIGNAL=15", 0, 1, "tool: fatal error in %s\n"},
                      RunCase{"Killed", "STANDIN_SIGNAL=9", 0, 1, "tool: fatal error in %s\n"}),
    ByLabel());

TEST(RunCommandEcho, EveryWordIsFollowedByOneBlank)
{
    TempDir dir;
    ChildRun r = in_child(dir, [] {
        char *args[] = {const_cast<char *>(STANDIN), const_cast<char *>("-q"),
                        const_cast<char *>("lib.a"), nullptr};
        run_command(args, 1);
        char *alone[] = {const_cast<char *>(STANDIN), nullptr};
        run_command(alone, 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string("+ ") + STANDIN + " -q lib.a \n+ " + STANDIN + " \n");
}

// Output the parent had buffered must appear once, before the child's
// report, even though the child ends through a fatal report.
TEST(RunCommandExecFailure, ChildReportsAndPendingOutputIsNotRepeated)
{
    TempDir dir;
    std::string missing = dir / "no-such-program";
    ChildRun r = in_child(dir, [&] {
        program_name = "tool";
        printf("pending\n");
        char *args[] = {const_cast<char *>(missing.c_str()), nullptr};
        printf("result %d\n", run_command(args, 0));
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "pending\nresult 0\n");
    EXPECT_EQ(r.err, "tool: can't find or exec: " + missing + " (No such file or directory)\n");
}

}  // namespace
