// Unit tests of the architecture table and its lookups and of the host
// detection.
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "as/arch.h"
#include "as/host_arch.h"
#include "support/platform.h"
#include "tests/harness.h"

namespace {

struct Row {
    const char *name;
    uint32_t cpu_type;  // the 32-bit code as written in hex
    int32_t cpu_subtype;
    const char *family;
};

// The table as the tool chain defines it, row for row.
const Row expected_rows[] = {
    {"any", 0xffffffff, -1, "any"},
    {"little", 0xffffffff, 0, "any"},
    {"big", 0xffffffff, 1, "any"},
    {"ppc64", 0x01000012, 0, "ppc64"},
    {"x86_64", 0x01000007, 3, "x86_64"},
    {"ppc970-64", 0x01000012, 100, "ppc64"},
    {"ppc", 0x12, 0, "ppc"},
    {"i386", 0x7, 3, "i386"},
    {"m68k", 0x6, 1, "m68k"},
    {"hppa", 0xb, 0, "hppa"},
    {"sparc", 0xe, 0, "sparc"},
    {"m88k", 0xd, 0, "m88k"},
    {"i860", 0xf, 0, "i860"},
    {"veo", 0xff, 2, "veo"},
    {"arm", 0xc, 0, "arm"},
    {"ppc601", 0x12, 1, "ppc"},
    {"ppc603", 0x12, 3, "ppc"},
    {"ppc603e", 0x12, 4, "ppc"},
    {"ppc603ev", 0x12, 5, "ppc"},
    {"ppc604", 0x12, 6, "ppc"},
    {"ppc604e", 0x12, 7, "ppc"},
    {"ppc750", 0x12, 9, "ppc"},
    {"ppc7400", 0x12, 10, "ppc"},
    {"ppc7450", 0x12, 11, "ppc"},
    {"ppc970", 0x12, 100, "ppc"},
    {"i486", 0x7, 4, "i386"},
    {"i486SX", 0x7, 132, "i386"},
    {"pentium", 0x7, 5, "i386"},
    {"i586", 0x7, 5, "i386"},
    {"pentpro", 0x7, 22, "i386"},
    {"i686", 0x7, 22, "i386"},
    {"pentIIm3", 0x7, 54, "i386"},
    {"pentIIm5", 0x7, 86, "i386"},
    {"pentium4", 0x7, 10, "i386"},
    {"m68030", 0x6, 3, "m68k"},
    {"m68040", 0x6, 2, "m68k"},
    {"hppa7100LC", 0xb, 1, "hppa"},
    {"veo1", 0xff, 1, "veo"},
    {"veo2", 0xff, 2, "veo"},
    {"veo3", 0xff, 3, "veo"},
    {"veo4", 0xff, 4, "veo"},
    {"armv4t", 0xc, 5, "arm"},
    {"armv5", 0xc, 7, "arm"},
    {"xscale", 0xc, 8, "arm"},
    {"armv6", 0xc, 6, "arm"},
};
constexpr size_t expected_count = sizeof expected_rows / sizeof expected_rows[0];
static_assert(expected_count == 45, "the tool chain knows 45 architectures");

int32_t as_type(uint32_t hex)
{
    int32_t t;
    memcpy(&t, &hex, sizeof t);
    return t;
}

// A record full of something other than the cleared values.
ArchEntry garbage()
{
    return ArchEntry{"garbage", 0x5a5a5a5a, -12345};
}

size_t walk_count()
{
    size_t n = 0;
    for (const ArchEntry *row = arch_table(); row->name != nullptr; ++row)
        ++n;
    return n;
}

}  // namespace

TEST(ArchTable, EveryArchitectureHasItsCodesAndFamilyInTableOrder)
{
    const ArchEntry *table = arch_table();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(walk_count(), expected_count);
    std::set<std::string> families;
    for (size_t i = 0; i < expected_count; ++i) {
        const Row &want = expected_rows[i];
        const ArchEntry &row = table[i];
        SCOPED_TRACE(std::string("row ") + std::to_string(i) + " " + want.name);
        ASSERT_NE(row.name, nullptr);
        EXPECT_STREQ(row.name, want.name);
        EXPECT_EQ(row.cpu_type, as_type(want.cpu_type));
        EXPECT_EQ(row.cpu_subtype, want.cpu_subtype);

        // The driver's way from a name to its family.
        ArchEntry found = garbage();
        ASSERT_EQ(arch_find(want.name, &found), 1);
        EXPECT_EQ(found.name, row.name) << "name points to the table's own text";
        EXPECT_EQ(found.cpu_type, row.cpu_type);
        EXPECT_EQ(found.cpu_subtype, row.cpu_subtype);
        const ArchEntry *family = arch_family(found.cpu_type);
        ASSERT_NE(family, nullptr);
        EXPECT_STREQ(family->name, want.family);
        // The family row is a row of the table, the first of its CPU type,
        // and comes no later than this row.
        EXPECT_GE(family, table);
        EXPECT_LE(family, &row);
        for (const ArchEntry *before = table; before < family; ++before)
            EXPECT_NE(before->cpu_type, row.cpu_type);
        families.insert(want.family);
    }
    EXPECT_STREQ(table[0].name, "any");
    EXPECT_STREQ(table[expected_count - 1].name, "armv6");
    const ArchEntry &end = table[expected_count];
    EXPECT_EQ(end.name, nullptr);
    EXPECT_EQ(end.cpu_type, 0);
    EXPECT_EQ(end.cpu_subtype, 0);
    EXPECT_EQ(families.size(), 12u);
    // Every scan starts from the same table, and the lookups of every row
    // above have left its rows as they were.
    const ArchEntry *again = arch_table();
    EXPECT_EQ(again, table);
    for (size_t i = 0; i < expected_count; ++i) {
        SCOPED_TRACE(std::string("after the lookups, row ") + std::to_string(i));
        EXPECT_STREQ(again[i].name, expected_rows[i].name);
        EXPECT_EQ(again[i].cpu_type, as_type(expected_rows[i].cpu_type));
        EXPECT_EQ(again[i].cpu_subtype, expected_rows[i].cpu_subtype);
    }
    EXPECT_EQ(again[expected_count].name, nullptr);
}

TEST(ArchTable, NamesAreUnique)
{
    std::set<std::string> names;
    for (const ArchEntry *row = arch_table(); row->name != nullptr; ++row)
        EXPECT_TRUE(names.insert(row->name).second) << row->name;
}

TEST(ArchFind, SharedPairsKeptApartByName)
{
    ArchEntry e = garbage();
    ASSERT_EQ(arch_find("i586", &e), 1);
    EXPECT_STREQ(e.name, "i586");
    EXPECT_EQ(e.cpu_type, 7);
    EXPECT_EQ(e.cpu_subtype, 5);
    EXPECT_STREQ(arch_family(e.cpu_type)->name, "i386");

    ASSERT_EQ(arch_find("pentium", &e), 1);
    EXPECT_STREQ(e.name, "pentium");
    EXPECT_EQ(e.cpu_type, 7);
    EXPECT_EQ(e.cpu_subtype, 5);

    ASSERT_EQ(arch_find("veo2", &e), 1);
    EXPECT_STREQ(e.name, "veo2");
    ASSERT_EQ(arch_find("veo", &e), 1);
    EXPECT_STREQ(e.name, "veo");
    EXPECT_EQ(e.cpu_subtype, 2);
}

TEST(ArchFind, NotFoundClearsOut)
{
    const char *misses[] = {"I386", "Any", "ARMV6", "", "ppc970-", "ppc970-64x", "i386 ",
                            " i386", "pentium4\n", "nosucharch", "-arch"};
    for (const char *name : misses) {
        SCOPED_TRACE(std::string("name '") + name + "'");
        ArchEntry e = garbage();
        EXPECT_EQ(arch_find(name, &e), 0);
        EXPECT_EQ(e.name, nullptr);
        EXPECT_EQ(e.cpu_type, 0);
        EXPECT_EQ(e.cpu_subtype, 0);
    }
}

TEST(ArchFind, NullOutOnlyAnswers)
{
    EXPECT_EQ(arch_find("ppc7400", nullptr), 1);
    EXPECT_EQ(arch_find("armv6", nullptr), 1);
    EXPECT_EQ(arch_find("any", nullptr), 1);
    EXPECT_EQ(arch_find("PPC", nullptr), 0);
    EXPECT_EQ(arch_find("", nullptr), 0);
}

TEST(ArchFind, NameFromCallerIsNotKept)
{
    // A copy of a table name in the caller's own buffer: the result points to
    // the table's text, not to the buffer.
    char buf[] = "hppa7100LC";
    ArchEntry e = garbage();
    ASSERT_EQ(arch_find(buf, &e), 1);
    EXPECT_NE(e.name, buf);
    EXPECT_EQ(e.name, arch_table()[36].name);
    EXPECT_EQ(e.cpu_type, 11);
    EXPECT_EQ(e.cpu_subtype, 1);
}

TEST(ArchFamily, FamilyRows)
{
    const ArchEntry *table = arch_table();
    EXPECT_EQ(arch_family(-1), &table[0]);
    EXPECT_EQ(arch_family(as_type(0xffffffff)), &table[0]);
    EXPECT_EQ(arch_family(0x01000012), &table[3]);
    EXPECT_STREQ(arch_family(0x01000012)->name, "ppc64");
    EXPECT_EQ(arch_family(0x01000007), &table[4]);
    EXPECT_STREQ(arch_family(0x01000007)->name, "x86_64");
    EXPECT_EQ(arch_family(0x12), &table[6]);
    EXPECT_EQ(arch_family(7), &table[7]);
    EXPECT_STREQ(arch_family(6)->name, "m68k");
    EXPECT_STREQ(arch_family(0xff)->name, "veo");
    EXPECT_STREQ(arch_family(0xc)->name, "arm");

    // "little" and "big" fall into "any".
    ArchEntry e;
    ASSERT_EQ(arch_find("little", &e), 1);
    EXPECT_STREQ(arch_family(e.cpu_type)->name, "any");
    ASSERT_EQ(arch_find("big", &e), 1);
    EXPECT_STREQ(arch_family(e.cpu_type)->name, "any");
    // "ppc970-64" belongs to "ppc64", not "ppc".
    ASSERT_EQ(arch_find("ppc970-64", &e), 1);
    EXPECT_STREQ(arch_family(e.cpu_type)->name, "ppc64");
}

TEST(ArchFamily, UnknownTypes)
{
    // The terminator's zero codes are never compared.
    EXPECT_EQ(arch_family(0), nullptr);
    EXPECT_EQ(arch_family(1), nullptr);
    EXPECT_EQ(arch_family(0x01000000), nullptr);
    // All 32 bits count: other high bits do not fold into a known type.
    EXPECT_EQ(arch_family(0x02000007), nullptr);
    EXPECT_EQ(arch_family(as_type(0x80000007)), nullptr);
    EXPECT_EQ(arch_family(0x107), nullptr);
    EXPECT_EQ(arch_family(-2), nullptr);
}

namespace {

// One record that host_arch is given: whether it is asked for, and what it
// must hold afterwards.
struct HostRecord {
    bool asked;
    const char *name;
    int32_t cpu_type;
    int32_t cpu_subtype;
};

const HostRecord I386_FAMILY = {true, "i386", 7, 3};
const HostRecord PENTIUM4 = {true, "pentium4", 7, 10};
const HostRecord NOT_ASKED = {false, nullptr, 0, 0};

struct HostCase : Labelled {
    HostRecord family;
    HostRecord specific;
};

class HostArch : public ::testing::TestWithParam<HostCase> {};

// Checks a record that host_arch filled against what it must hold, and
// against the table's row of that name.
void expect_record(const ArchEntry &got, const HostRecord &want)
{
    EXPECT_STREQ(got.name, want.name);
    EXPECT_EQ(got.cpu_type, want.cpu_type);
    EXPECT_EQ(got.cpu_subtype, want.cpu_subtype);
    ArchEntry row;
    ASSERT_EQ(arch_find(want.name, &row), 1);
    EXPECT_EQ(row.cpu_type, got.cpu_type);
    EXPECT_EQ(row.cpu_subtype, got.cpu_subtype);
}

}  // namespace

// Whatever records the caller gives (the driver asks for the family only),
// each holds its part of the host's description, the same on every call.
TEST_P(HostArch, FillsTheRecordsItIsGiven)
{
    const HostCase &c = GetParam();
    for (int call = 1; call <= 3; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        ArchEntry family = garbage(), specific = garbage();
        EXPECT_EQ(host_arch(c.family.asked ? &family : nullptr,
                            c.specific.asked ? &specific : nullptr),
                  1);
        if (c.family.asked) {
            SCOPED_TRACE("family");
            expect_record(family, c.family);
        }
        if (c.specific.asked) {
            SCOPED_TRACE("specific");
            expect_record(specific, c.specific);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, HostArch,
                         ::testing::Values(HostCase{"BothRecords", I386_FAMILY, PENTIUM4},
                                           HostCase{"FamilyOnlyAsTheDriverAsks", I386_FAMILY,
                                                    NOT_ASKED},
                                           HostCase{"SpecificOnly", NOT_ASKED, PENTIUM4},
                                           HostCase{"NoRecords", NOT_ASKED, NOT_ASKED}),
                         ByLabel());

// The platform layer's host query that host_arch stands on.
TEST(HostQuery, FixedAnswers)
{
    EXPECT_EQ(host_handle_open(), 0);
    HostBasicInfo info;
    memset(&info, 0xa5, sizeof info);
    int32_t size = 12;
    EXPECT_EQ(host_query(host_handle_open(), HOST_BASIC_INFO, &info, &size), 0);
    EXPECT_EQ(size, 12) << "the size is not changed";
    for (int i = 0; i < 12; ++i) {
        int32_t want = i == 3 ? 7 : i == 4 ? 10 : 0;
        EXPECT_EQ(info.words[i], want) << "word " << i;
    }
    // The handle and the size are not looked at.
    int32_t odd_size = 3;
    memset(&info, 0xa5, sizeof info);
    EXPECT_EQ(host_query(99, HOST_BASIC_INFO, &info, &odd_size), 0);
    EXPECT_EQ(odd_size, 3);
    EXPECT_EQ(info.words[3], 7);
    EXPECT_EQ(info.words[4], 10);
    EXPECT_EQ(info.words[11], 0);
    EXPECT_EQ(host_handle_release(0, 0), 0);
}
