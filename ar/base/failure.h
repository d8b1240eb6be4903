// How ar ends a run that fails: one message and status 1, after the hooks
// that put things right (an undo of the archive, output gathered so far)
// have run.
#pragma once

// Runs before a fatal report; context is what it was added with.
using FailureHook = void (*)(void *context);

// Adds a hook; hooks run in the reverse order of their adding, each at
// most once: it is taken out before it runs.
void failure_hook_add(FailureHook hook, void *context);
// Takes a hook out again (the stretch it guards is over).
void failure_hook_remove(FailureHook hook, void *context);

// Runs the hooks (before a report of another kind: the support library's
// die, which ar points at this).
void failure_run_hooks();

// Reports name with the current errno's text ("ar: name: text") and exits 1,
// after the hooks.
[[noreturn]] void error(const char *name);

// Reports the archive, by the name given, with the text for EINVAL and
// exits 1, after the hooks: the archive, or a member's file that ended
// early, is not what its headers say.
[[noreturn]] void bad_format(const char *archive);

// Reports the formatted message ("ar: message") and exits 1, after the
// hooks.
[[noreturn]] void fail_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
