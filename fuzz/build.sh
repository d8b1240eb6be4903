#!/usr/bin/env bash
# Builds the ar fuzz target with AFL++'s compiler and the address and
# undefined-behaviour sanitizers, and the seed corpus generator.
#
# usage: bash fuzz/build.sh [BUILD_DIR]      (default build-fuzz)
#
# The archive code is built by the project's own CMake files (its source
# lists stay the only ones); the target links ar's main compiled under the
# name ar_main.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-fuzz}
cxx=${AFL_CXX:-afl-clang-fast++}
flags="-g -O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

cmake -S . -B "$out" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF >"$out.configure.log" 2>&1 ||
  { cat "$out.configure.log"; exit 1; }
rm -f "$out.configure.log"
cmake --build "$out" -j"$(nproc)" --target ar_core support toolchain_paths

common=(-std=c++17 -I. -D_FILE_OFFSET_BITS=64 -D_GNU_SOURCE $flags)
"$cxx" "${common[@]}" -fno-exceptions -fno-rtti -Dmain=ar_main -c ar/main.cc -o "$out/ar_main.o"
"$cxx" "${common[@]}" -c fuzz/ar_fuzz.cc -o "$out/ar_fuzz.o"
"$cxx" $flags "$out/ar_fuzz.o" "$out/ar_main.o" "$out/libar_core.a" "$out/libsupport.a" \
  "$out/libtoolchain_paths.a" -o "$out/ar_fuzz"
g++ -std=c++17 -I. -O1 fuzz/make_corpus.cc tests/fixture.cc -o "$out/make_corpus"
echo "built $out/ar_fuzz and $out/make_corpus"
