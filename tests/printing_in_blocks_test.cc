// -p of every member reads members larger than the read-ahead window in
// blocks that hold several members and writes their data in one call: the
// output is the members' data and nothing else, and an archive cut short
// anywhere gives the data in front of the cut, then the format error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

const std::string BAD = "ar: lib.a: Invalid argument\n";

// Sizes around the window's and a block's edges, odd and even, with long
// names among them; small members between the large ones.
std::vector<Member> mixed_members()
{
    const std::vector<std::pair<std::string, size_t>> layout = {
        {"a.o", 5000},   {"b.o", 3},       {"long_member_name_c.o", 7001}, {"d.o", 70000},
        {"e.o", 4097},   {"f.o", 120001},  {"long_member_name_g.o", 0},    {"h.o", 131000},
        {"i.o", 40000},  {"j.o", 61},      {"k.o", 100000},                {"l.o", 9999},
    };
    std::vector<Member> out;
    unsigned seed = 1;
    for (const auto &m : layout)
        out.push_back(Member{m.first, filler(m.second, seed++)});
    return out;
}

std::string all_data(const std::vector<Member> &members)
{
    std::string data;
    for (const Member &m : members)
        data += m.data;
    return data;
}

TEST(PrintBlocks, OutputIsTheDataOfEveryMember)
{
    TempDir dir;
    std::vector<Member> members = mixed_members();
    write_file(dir / "lib.a", archive_bytes(members));
    Ran p = ar(dir, {"-p", "lib.a"});
    EXPECT_EQ(p.r.status, 0) << p.text();
    EXPECT_EQ(p.r.err, "") << p.text();
    EXPECT_TRUE(p.r.out == all_data(members)) << p.r.out.size() << " bytes";
}

// Cut at every member's edges (and a byte to either side), inside each
// header, name area and data, and at its pad byte.
TEST(PrintBlocks, ArchiveCutShortGivesTheDataBeforeTheCut)
{
    std::vector<Member> members = mixed_members();
    const std::string whole = archive_bytes(members);
    // Where each member begins and its data begins, in the archive.
    std::vector<size_t> starts, data_at;
    size_t at = 8;
    for (const Member &m : members) {
        starts.push_back(at);
        // A name of more than 16 characters has a name area, rounded up to 4.
        size_t area = m.name.size() > 16 ? (m.name.size() + 3) / 4 * 4 : 0;
        data_at.push_back(at + 60 + area);
        at += member_bytes(m).size();
    }
    std::vector<size_t> cuts;
    for (size_t k = 0; k < members.size(); ++k) {
        size_t end = k + 1 < members.size() ? starts[k + 1] : whole.size();
        for (size_t c : {starts[k] + 1, starts[k] + 30, data_at[k] - 1, data_at[k] + 1,
                         data_at[k] + members[k].data.size() / 2, end - 1, end + 1})
            if (c > starts[k] && c < whole.size() && c != end)
                cuts.push_back(c);
    }
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        TempDir dir;
        write_file(dir / "lib.a", whole.substr(0, cut));
        // The data in front of the cut: whole members', then the part of
        // the member the cut falls in.
        std::string want;
        for (size_t k = 0; k < members.size() && data_at[k] < cut; ++k)
            want += members[k].data.substr(0, cut - data_at[k]);
        Ran p = ar(dir, {"-p", "lib.a"});
        EXPECT_EQ(p.r.status, 1) << p.text();
        EXPECT_EQ(p.r.err, BAD) << p.text();
        EXPECT_TRUE(p.r.out == want) << p.r.out.size() << " bytes, " << want.size() << " wanted";
    }
}

}  // namespace
