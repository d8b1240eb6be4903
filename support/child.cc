// fork/execvp/wait with the verdict rules of both tools: a normal exit with
// code 0 is success; any other exit code and death by SIGINT are plain
// failures left to the caller; death by any other signal is fatal here.
//
// All standard streams are flushed before the fork so that output the parent
// had buffered appears once, in order, before anything the child writes. A
// child whose exec fails reports and ends with _exit (see diag_in_child), so
// it never flushes a copy of the parent's buffers.
#include "support/child.h"

#include <cerrno>
#include <cstdio>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/diag.h"
#include "support/mem.h"

ArgList arg_list = {nullptr, 0, 0};

int run_command(char *const *args, int echo)
{
    const char *program = args[0];
    if (echo) {
        fprintf(stderr, "+ %s ", program);
        for (char *const *a = args + 1; *a != nullptr; ++a)
            fprintf(stderr, "%s ", *a);
        fputs("\n", stderr);
    }

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        die_errno("can't fork a new process to execute: %s", program);
    if (pid == 0) {
        diag_in_child = true;
        execvp(program, args);
        die_errno("can't find or exec: %s", program);
    }

    int status = 0;
    pid_t got;
    do {
        got = wait(&status);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        die_errno("wait on forked process %d failed", static_cast<int>(pid));

    int sig = status & 0x7f;
    if (sig != 0 && sig != 2)
        die("fatal error in %s", program);
    return (status & 0xff00) == 0 && sig == 0 ? 1 : 0;
}

void arglist_reset()
{
    arg_list.length = 0;
}

void arglist_add(const char *text)
{
    if (arg_list.vector == nullptr) {
        arg_list.length = 0;
        arg_list.slots = 128;
        arg_list.vector = static_cast<const char **>(mem_alloc(128 * sizeof(char *)));
    }
    if (arg_list.length + 1 >= arg_list.slots) {
        arg_list.vector = static_cast<const char **>(
            mem_realloc(arg_list.vector, 2 * static_cast<size_t>(arg_list.slots) * sizeof(char *)));
        arg_list.slots *= 2;
    }
    arg_list.vector[arg_list.length++] = text;
    arg_list.vector[arg_list.length] = nullptr;
}

int arglist_run(int echo)
{
    return run_command(const_cast<char *const *>(arg_list.vector), echo);
}
