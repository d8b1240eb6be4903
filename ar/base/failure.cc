// The failure protocol. A fatal condition anywhere in ar ends the run
// through error, bad_format or fail_message: first this run's undo, then
// the output gathered so far, then the one message, and the process exits
// with status 1.
//
// The undo is one stack. Each stretch that changes something another run
// or the user will see pushes its step when it begins and drops it when it
// ends: a change of the archive (ar/write/change.cc), above it the change's
// own undo where it has one (the undo spool of a rewrite without a journal,
// the cut-back of an append), the file of a member being extracted. The
// steps run newest first, each at most once (it is taken off before it
// runs, so a failure inside a step reports itself without running it
// again). The first step that cannot make what it guards whole ends the
// undo: the steps beneath it build on what it should have put back, so
// they are left as they are, and the mark they would have cleared stays
// for the next run's recovery.
#include "ar/base/failure.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <err.h>

namespace {

// A run has at most a change, its own undo and an extracted file at once.
constexpr int UNDO_MAX = 8;
Undo stack[UNDO_MAX];
int depth = 0;
void (*pending_output)(void *) = nullptr;
void *pending_context = nullptr;

bool same(const Undo &a, const Undo &b)
{
    return a.step == b.step && a.context == b.context;
}

void undo_run()
{
    while (depth > 0) {
        Undo u = stack[--depth];
        if (!u.step(u.context)) {
            depth = 0;
            return;
        }
    }
}

}  // namespace

void undo_push(Undo undo)
{
    if (depth == UNDO_MAX)
        abort();
    stack[depth++] = undo;
}

void undo_drop(Undo undo)
{
    for (int i = depth - 1; i >= 0; --i) {
        if (same(stack[i], undo)) {
            for (int k = i; k + 1 < depth; ++k)
                stack[k] = stack[k + 1];
            --depth;
            return;
        }
    }
}

void failure_pending_output(void (*write_out)(void *context), void *context)
{
    pending_output = write_out;
    pending_context = context;
}

void failure_before_report()
{
    int saved = errno;
    undo_run();
    if (pending_output != nullptr) {
        void (*write_out)(void *) = pending_output;
        pending_output = nullptr;
        write_out(pending_context);
    }
    errno = saved;
}

void error(const char *name)
{
    failure_before_report();
    err(1, "%s", name);
}

void fail_message(const char *fmt, ...)
{
    failure_before_report();
    va_list ap;
    va_start(ap, fmt);
    verrx(1, fmt, ap);
}

void bad_format(const char *archive)
{
    errno = EINVAL;
    error(archive);
}
