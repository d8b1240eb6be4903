// Holding signals back. The mask before the outermost stretch is kept and
// set again, exactly, when it ends.
#include "ar/base/guard.h"

#include <csignal>

namespace {

int depth = 0;
sigset_t mask_before;

}  // namespace

void guard_begin()
{
    if (depth++ > 0)
        return;
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &mask_before);
}

void guard_end()
{
    if (depth == 0 || --depth > 0)
        return;
    // A signal that arrived meanwhile is delivered here.
    sigprocmask(SIG_SETMASK, &mask_before, nullptr);
}

bool guard_signal_pending()
{
    sigset_t pending;
    return sigpending(&pending) == 0 && !sigisemptyset(&pending);
}
