// Host architecture detection: the family and the specific architecture of
// the machine the driver runs on.
#pragma once

#include "as/arch.h"

// Describes the host: its family in *family and its specific architecture in
// *specific; either may be null. Both given records are cleared first.
// Returns 1 when the host has been described, 0 when the platform's host
// query failed (the records then stay cleared). In this system the host is
// always ("i386", 7, 3) with the specific architecture ("pentium4", 7, 10).
int host_arch(ArchEntry *family, ArchEntry *specific);
