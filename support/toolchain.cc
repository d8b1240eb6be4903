// Compiled once per program variant, with TOOLCHAIN_PREFIX set by the build.
#include "support/toolchain.h"

#ifndef TOOLCHAIN_PREFIX
#error "TOOLCHAIN_PREFIX must be defined by the build"
#endif

const char toolchain_prefix[] = TOOLCHAIN_PREFIX;
