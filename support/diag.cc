// The three pieces of a fatal message are written as separate writes to
// standard error (unbuffered), then the process exits through the ordinary
// exit path, which flushes any open stream; in a forked child it uses _exit
// instead, because the streams there hold the parent's pending output.
#include "support/diag.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

const char *program_name = "";
bool diag_in_child = false;
void (*before_die)() = nullptr;

namespace {

[[noreturn]] void finish()
{
    if (diag_in_child)
        _exit(1);
    exit(1);
}

}  // namespace

void die(const char *fmt, ...)
{
    if (before_die != nullptr && !diag_in_child)
        before_die();
    va_list ap;
    fprintf(stderr, "%s: ", program_name);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputs("\n", stderr);
    finish();
}

void die_errno(const char *fmt, ...)
{
    // Capture errno before anything can change it.
    int saved = errno;
    if (before_die != nullptr && !diag_in_child)
        before_die();
    const char *why = strerror(saved);
    va_list ap;
    fprintf(stderr, "%s: ", program_name);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, " (%s)\n", why);
    finish();
}
