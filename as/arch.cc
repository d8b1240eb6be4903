// Linear scans from row 0 in table order, stopping at the terminator; no
// index, no row count.
#include "as/arch.h"

#include <cstring>

namespace {

// CPU type codes. The 64-bit variants are the 32-bit types with bit 24 set.
constexpr int32_t CPU_ANY = -1;  // 0xffffffff
constexpr int32_t CPU_ABI64 = 0x01000000;
constexpr int32_t CPU_PPC = 0x12;
constexpr int32_t CPU_I386 = 0x7;
constexpr int32_t CPU_PPC64 = CPU_PPC | CPU_ABI64;
constexpr int32_t CPU_X86_64 = CPU_I386 | CPU_ABI64;
constexpr int32_t CPU_M68K = 0x6;
constexpr int32_t CPU_HPPA = 0xb;
constexpr int32_t CPU_SPARC = 0xe;
constexpr int32_t CPU_M88K = 0xd;
constexpr int32_t CPU_I860 = 0xf;
constexpr int32_t CPU_VEO = 0xff;
constexpr int32_t CPU_ARM = 0xc;

// Each family row (the first row of its CPU type) comes before every other
// row of its family.
constexpr ArchEntry table[] = {
    {"any", CPU_ANY, -1},
    {"little", CPU_ANY, 0},
    {"big", CPU_ANY, 1},
    {"ppc64", CPU_PPC64, 0},
    {"x86_64", CPU_X86_64, 3},
    {"ppc970-64", CPU_PPC64, 100},
    {"ppc", CPU_PPC, 0},
    {"i386", CPU_I386, 3},
    {"m68k", CPU_M68K, 1},
    {"hppa", CPU_HPPA, 0},
    {"sparc", CPU_SPARC, 0},
    {"m88k", CPU_M88K, 0},
    {"i860", CPU_I860, 0},
    {"veo", CPU_VEO, 2},
    {"arm", CPU_ARM, 0},
    {"ppc601", CPU_PPC, 1},
    {"ppc603", CPU_PPC, 3},
    {"ppc603e", CPU_PPC, 4},
    {"ppc603ev", CPU_PPC, 5},
    {"ppc604", CPU_PPC, 6},
    {"ppc604e", CPU_PPC, 7},
    {"ppc750", CPU_PPC, 9},
    {"ppc7400", CPU_PPC, 10},
    {"ppc7450", CPU_PPC, 11},
    {"ppc970", CPU_PPC, 100},
    {"i486", CPU_I386, 4},
    {"i486SX", CPU_I386, 132},
    {"pentium", CPU_I386, 5},
    {"i586", CPU_I386, 5},
    {"pentpro", CPU_I386, 22},
    {"i686", CPU_I386, 22},
    {"pentIIm3", CPU_I386, 54},
    {"pentIIm5", CPU_I386, 86},
    {"pentium4", CPU_I386, 10},
    {"m68030", CPU_M68K, 3},
    {"m68040", CPU_M68K, 2},
    {"hppa7100LC", CPU_HPPA, 1},
    {"veo1", CPU_VEO, 1},
    {"veo2", CPU_VEO, 2},
    {"veo3", CPU_VEO, 3},
    {"veo4", CPU_VEO, 4},
    {"armv4t", CPU_ARM, 5},
    {"armv5", CPU_ARM, 7},
    {"xscale", CPU_ARM, 8},
    {"armv6", CPU_ARM, 6},
    {nullptr, 0, 0},
};

static_assert(sizeof table / sizeof table[0] == 46, "45 rows and the terminator");
static_assert(CPU_PPC64 == 0x01000012 && CPU_X86_64 == 0x01000007, "64-bit CPU types");
static_assert(static_cast<uint32_t>(CPU_ANY) == 0xffffffffu, "the pseudo CPU type");

}  // namespace

const ArchEntry *arch_table()
{
    return table;
}

int arch_find(const char *name, ArchEntry *out)
{
    for (const ArchEntry *row = table; row->name != nullptr; ++row) {
        if (strcmp(row->name, name) == 0) {
            if (out != nullptr)
                *out = *row;
            return 1;
        }
    }
    if (out != nullptr)
        *out = ArchEntry{nullptr, 0, 0};
    return 0;
}

const ArchEntry *arch_family(int32_t cpu_type)
{
    for (const ArchEntry *row = table; row->name != nullptr; ++row)
        if (row->cpu_type == cpu_type)
            return row;
    return nullptr;
}
