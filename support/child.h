// Running a tool-chain program as a child and the growable argument list.
#pragma once

#include <cstdint>

// Runs args[0] (looked up by execvp) with args, echoing "+ word word \n" on
// standard error first when echo is non-zero. Returns 1 when the child exited
// by itself with code 0, else 0. Dies when the child cannot be forked or
// waited for, or died of a signal other than SIGINT.
int run_command(char *const *args, int echo);

// One process-wide, null-terminated argument vector that only grows.
struct ArgList {
    const char **vector;  // the arguments and a null pointer; null until first use
    int32_t length;       // arguments held
    int32_t slots;        // pointer slots in vector: 128, doubled at each growth
};

extern ArgList arg_list;

// Empties the list, keeping its storage.
void arglist_reset();
// Appends one argument (the pointer, not a copy).
void arglist_add(const char *text);
// run_command over the list.
int arglist_run(int echo);
