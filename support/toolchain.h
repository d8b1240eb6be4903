// Where the rest of the tool chain is installed: the build's tool-chain
// prefix (/usr by default), from which the ranlib and assembler paths are
// formed, and the target triple.
#pragma once

extern const char toolchain_prefix[];
constexpr const char *target_triple = "i686-keltra-osmira10";
