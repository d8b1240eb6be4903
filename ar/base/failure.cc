// The failure protocol. A fatal condition anywhere in ar ends the run
// through error or bad_format: first the hooks that the stretch under way
// added run, newest first (the undo of a change, then what an open archive
// leaves behind, then output gathered for standard output), then the one
// message goes out and the process exits 1. A hook runs at most once, so a
// failure inside a hook reports itself without running it again.
#include "ar/base/failure.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <err.h>

#include "ar/base/options.h"

namespace {

struct Hook {
    FailureHook hook;
    void *context;
};

// A run has at most an output buffer, an open archive and a change at once.
constexpr int HOOKS_MAX = 8;
Hook hooks[HOOKS_MAX];
int hook_count = 0;

}  // namespace

void failure_hook_add(FailureHook hook, void *context)
{
    if (hook_count == HOOKS_MAX)
        abort();
    hooks[hook_count++] = Hook{hook, context};
}

void failure_hook_remove(FailureHook hook, void *context)
{
    for (int i = hook_count - 1; i >= 0; --i) {
        if (hooks[i].hook == hook && hooks[i].context == context) {
            for (int k = i; k + 1 < hook_count; ++k)
                hooks[k] = hooks[k + 1];
            --hook_count;
            return;
        }
    }
}

void failure_run_hooks()
{
    int saved = errno;
    while (hook_count > 0) {
        Hook h = hooks[--hook_count];
        h.hook(h.context);
    }
    errno = saved;
}

void error(const char *name)
{
    failure_run_hooks();
    err(1, "%s", name);
}

void fail_message(const char *fmt, ...)
{
    failure_run_hooks();
    va_list ap;
    va_start(ap, fmt);
    verrx(1, fmt, ap);
}

void bad_format(const char *archive)
{
    errno = EINVAL;
    error(archive);
}
