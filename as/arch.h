// The architecture table of the tool chain and its lookups: 45
// architecture names with the CPU type and subtype codes of the target's
// object file format, in a fixed order, followed by a terminator row.
#pragma once

#include <cstdint>

// One architecture. name is null only in the table's terminator row and in a
// cleared record.
struct ArchEntry {
    const char *name;
    int32_t cpu_type;
    int32_t cpu_subtype;
};

// The first row of the read-only table; walk it until the row whose name is
// null.
const ArchEntry *arch_table();

// Returns 1 when a row has exactly this name (case-sensitive, whole text) and
// copies that row into *out; otherwise returns 0 and clears *out. out may be
// null.
int arch_find(const char *name, ArchEntry *out);

// The first row with this CPU type (all 32 bits compared), that is, the
// family row; null when no row has it.
const ArchEntry *arch_family(int32_t cpu_type);
