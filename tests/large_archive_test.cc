// Archives past the 2 GiB and 4 GiB marks, on 32-bit hosts too. The large
// members are holes in a sparse file, so the fixtures take almost no disk
// space; only the operations that pass such a member by one seek (listing,
// printing or extracting a member behind it) or append behind it (quick
// append) are run on them.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

// The largest size field this tool accepts: 2^31 - 1 bytes. It is odd, so a
// pad byte follows the data.
constexpr long long HUGE_SIZE = 2147483647LL;

const std::string small_data = "small member behind the hole\n";

// Writes bytes at offset; false on failure.
bool put_at(int fd, off_t offset, const std::string &bytes)
{
    return pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
}

// An archive of `huge` members named big0.o, big1.o, ... of HUGE_SIZE bytes
// each, whose data are holes, followed by the member small.o. Returns the
// offset of small.o's header, or -1 with a reason in *why.
off_t make_sparse_archive(const std::string &path, int huge, std::string *why)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        *why = "open: " + std::string(strerror(errno));
        return -1;
    }
    off_t at = 0;
    bool ok = put_at(fd, at, MAGIC);
    at += 8;
    for (int i = 0; ok && i < huge; ++i) {
        std::string name = "big" + std::to_string(i) + ".o";
        ok = put_at(fd, at, header(name, 1700000000, 501, 20, 0100644, HUGE_SIZE));
        at += 60 + HUGE_SIZE;
        // The pad byte behind the odd-sized data; the data stay a hole.
        ok = ok && put_at(fd, at, "\n");
        at += 1;
    }
    Member small{"small.o", small_data};
    small.date = 1700000100;
    ok = ok && put_at(fd, at, member_bytes(small));
    int saved = errno;
    struct stat st;
    if (ok && fstat(fd, &st) != 0) {
        ok = false;
        saved = errno;
    }
    close(fd);
    if (!ok) {
        *why = "write: " + std::string(strerror(saved));
        return -1;
    }
    if (st.st_blocks * 512LL > 16LL * 1024 * 1024) {
        *why = "this file system stores no holes";
        return -1;
    }
    return at;
}

class LargeArchive : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        std::string why;
        small_offset = make_sparse_archive(dir / "big.a", GetParam(), &why);
        if (small_offset < 0 && why == "this file system stores no holes")
            GTEST_SKIP() << why;
        ASSERT_GE(small_offset, 0) << why;
    }

    RunResult ar(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {TEST_AR};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.cwd = dir.path();
        last = argv;
        return run(argv, options);
    }

    std::string big_names() const
    {
        std::string names;
        for (int i = 0; i < GetParam(); ++i)
            names += "big" + std::to_string(i) + ".o\n";
        return names;
    }

    TempDir dir;
    off_t small_offset = -1;
    std::vector<std::string> last;
};

TEST_P(LargeArchive, SmallMemberLiesBeyondTheMark)
{
    // The fixture itself: the second header starts past 2^31 (one hole) or
    // past 2^32 (two holes), out of reach of a 32-bit file offset.
    EXPECT_GT(static_cast<long long>(small_offset), GetParam() == 1 ? 2147483648LL : 4294967296LL);
}

TEST_P(LargeArchive, ListShowsEveryMember)
{
    RunResult r = ar({"-t", "big.a"});
    EXPECT_EQ(r.status, 0) << describe(last, r);
    EXPECT_EQ(r.out, big_names() + "small.o\n") << describe(last, r);
    EXPECT_EQ(r.err, "") << describe(last, r);
}

TEST_P(LargeArchive, LongListingShowsTheFullSize)
{
    RunResult r = ar({"-tv", "big.a"});
    std::string expected;
    for (int i = 0; i < GetParam(); ++i)
        expected += "xxxxxxxxx    501/20     2147483647 Nov 14 22:13 2023 big" + std::to_string(i) +
                    ".o\n";
    expected += "xxxxxxxxx    501/20           29 Nov 14 22:15 2023 small.o\n";
    EXPECT_EQ(r.status, 0) << describe(last, r);
    EXPECT_EQ(r.out, expected) << describe(last, r);
    EXPECT_EQ(r.err, "") << describe(last, r);
}

TEST_P(LargeArchive, ExtractOfTheMemberBehindTheHoleWritesItsBytes)
{
    RunResult r = ar({"-xv", "big.a", "small.o"});
    EXPECT_EQ(r.status, 0) << describe(last, r);
    EXPECT_EQ(r.out, "x - small.o\n") << describe(last, r);
    EXPECT_EQ(r.err, "") << describe(last, r);
    ASSERT_TRUE(file_exists(dir / "small.o"));
    EXPECT_EQ(read_file(dir / "small.o"), small_data);
    struct stat st;
    ASSERT_EQ(stat((dir / "small.o").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Nothing else was extracted.
    for (int i = 0; i < GetParam(); ++i)
        EXPECT_FALSE(file_exists(dir / ("big" + std::to_string(i) + ".o")));
}

TEST_P(LargeArchive, PrintOfTheMemberBehindTheHoleWritesItsBytes)
{
    RunResult r = ar({"-p", "big.a", "small.o"});
    EXPECT_EQ(r.status, 0) << describe(last, r);
    EXPECT_EQ(r.out, small_data) << describe(last, r);
    EXPECT_EQ(r.err, "") << describe(last, r);
}

TEST_P(LargeArchive, MissingOperandIsReportedAfterTheWholeWalk)
{
    RunResult r = ar({"-t", "big.a", "small.o", "absent.o"});
    EXPECT_EQ(r.status, 1) << describe(last, r);
    EXPECT_EQ(r.out, "small.o\n") << describe(last, r);
    EXPECT_EQ(r.err, "ar: absent.o: not found in archive\n") << describe(last, r);
}

TEST_P(LargeArchive, QuickAppendGoesBehindTheLastMember)
{
    const std::string added = "appended past the mark\n";
    write_file(dir / "new.o", added);
    set_mtime(dir / "new.o", 1700000200);
    struct stat before;
    ASSERT_EQ(stat((dir / "big.a").c_str(), &before), 0);

    RunResult r = ar({"-qcvS", "big.a", "new.o"});
    EXPECT_EQ(r.status, 0) << describe(last, r);
    EXPECT_EQ(r.out, "q - new.o\n") << describe(last, r);
    EXPECT_EQ(r.err, "") << describe(last, r);

    // Exactly one member more, at the old end of the file.
    struct stat after;
    ASSERT_EQ(stat((dir / "big.a").c_str(), &after), 0);
    EXPECT_EQ(static_cast<long long>(after.st_size),
              static_cast<long long>(before.st_size) + 60 + static_cast<long long>(added.size()) + 1);
    r = ar({"-t", "big.a"});
    EXPECT_EQ(r.status, 0) << describe(last, r);
    EXPECT_EQ(r.out, big_names() + "small.o\nnew.o\n") << describe(last, r);
    r = ar({"-p", "big.a", "new.o"});
    EXPECT_EQ(r.status, 0) << describe(last, r);
    EXPECT_EQ(r.out, added) << describe(last, r);
    r = ar({"-p", "big.a", "small.o"});
    EXPECT_EQ(r.out, small_data) << describe(last, r);
}

// An archive of exactly 4 GiB + 8 bytes: from the end of the magic, the
// distance to its end is 2^32, which a 32-bit size_t holds as 0 (it once
// read as empty: -t listed nothing, -d cut it to its magic).
class ArchiveOfFourGiBAndEight : public ::testing::Test {
protected:
    void SetUp() override
    {
        // big.o (odd, with its pad byte) and m.o, both holes, end the file
        // at exactly 8 + 2^32.
        int fd = open((dir / "lib.a").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        off_t m_at = 8 + 60 + HUGE_SIZE + 1;
        bool ok = put_at(fd, 0, MAGIC) &&
                  put_at(fd, 8, header("big.o", 1700000000, 501, 20, 0100644, HUGE_SIZE)) &&
                  put_at(fd, m_at - 1, "\n") &&
                  put_at(fd, m_at, header("m.o", 1700000000, 501, 20, 0100644, M_SIZE)) &&
                  ftruncate(fd, END) == 0;
        struct stat st;
        ok = ok && fstat(fd, &st) == 0;
        close(fd);
        ASSERT_TRUE(ok) << strerror(errno);
        if (st.st_blocks * 512LL > 16LL * 1024 * 1024)
            GTEST_SKIP() << "this file system stores no holes";
        write_file(dir / "new.o", small_data);
    }

    static constexpr long long M_SIZE = 2147483648LL - 120;
    static constexpr off_t END = 4294967296LL + 8;
    TempDir dir;
};

TEST_F(ArchiveOfFourGiBAndEight, IsReadWhole)
{
    Ran r = ar(dir, {"-t", "lib.a"});
    EXPECT_EQ(r.r.status, 0) << r.text();
    EXPECT_EQ(r.r.out, "big.o\nm.o\n") << r.text();
}

TEST_F(ArchiveOfFourGiBAndEight, DeleteTakesOutTheLastMemberOnly)
{
    Ran r = ar(dir, {"-dS", "lib.a", "m.o"});
    EXPECT_EQ(r.r.status, 0) << r.text();
    EXPECT_EQ(r.r.err, "") << r.text();
    struct stat st;
    ASSERT_EQ(stat((dir / "lib.a").c_str(), &st), 0);
    EXPECT_EQ(static_cast<long long>(st.st_size), 8 + 60 + HUGE_SIZE + 1);
    EXPECT_EQ(ar(dir, {"-t", "lib.a"}).r.out, "big.o\n");
}

TEST_F(ArchiveOfFourGiBAndEight, ReplaceAddsANewMemberAtTheEnd)
{
    Ran r = ar(dir, {"-rS", "lib.a", "new.o"});
    EXPECT_EQ(r.r.status, 0) << r.text();
    EXPECT_EQ(ar(dir, {"-t", "lib.a"}).r.out, "big.o\nm.o\nnew.o\n");
    EXPECT_EQ(ar(dir, {"-p", "lib.a", "new.o"}).r.out, small_data);
}

// One hole puts the second header past 2 GiB, two holes past 4 GiB.
INSTANTIATE_TEST_SUITE_P(Holes, LargeArchive, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == 1 ? std::string("PastTwoGiB")
                                                    : std::string("PastFourGiB");
                         });

}  // namespace

// ---------------------------------------------------------------------------
// Archives beyond 2 GiB and 4 GiB: offsets are 64-bit. The big members are
// holes, so the file takes almost no space.

TEST(LargeOffsets, MembersBehindTwoAndFourGigabytes)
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
