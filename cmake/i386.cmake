# Tool-chain file for the real host of the tools: 32-bit x86 Linux, built on
# an x86-64 Debian machine with g++-multilib.
#
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
#
# Everything is compiled and linked with -m32, the test executables
# included. Large-file offsets (_FILE_OFFSET_BITS=64) are set for every build
# by the project itself. The installed GoogleTest library is 64-bit only, so
# the tests link a GoogleTest built here from the sources that Debian's
# libgtest-dev ships in /usr/src/googletest.
#
# -m32 comes in through the initial flags: a CMAKE_CXX_FLAGS (or linker
# flags) given on the command line replaces them, so it must repeat -m32.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# 64-bit libraries are never picked up.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_SYSTEM_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# The test programs run on the build machine, which runs 32-bit x86 code.
set(GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from its sources (needed for 32 bits)")
