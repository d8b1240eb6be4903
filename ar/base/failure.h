// How ar ends a run that fails: this run's undo, then the output gathered
// for standard output, then one message and status 1.
#pragma once

// One step of this run's undo: it puts back what a stretch of the run has
// changed (the archive during a change, the file of a member being
// extracted), should the run fail within it, and returns true when what it
// guards is whole again.
struct Undo {
    bool (*step)(void *context);
    void *context;
};

// Pushes the undo of a stretch that begins.
void undo_push(Undo undo);
// Takes it off again: the stretch is over (or its undo is no longer the
// one that fits), whatever was pushed after it stays.
void undo_drop(Undo undo);

// Output gathered for standard output, which write_out(context) writes
// before the report so that standard output and standard error keep their
// order; null for none.
void failure_pending_output(void (*write_out)(void *context), void *context);

// Runs this run's undo and writes the pending output: what must happen
// before any fatal report, also one of another kind (the support library's
// die, which ar points at this).
void failure_before_report();

// Reports name with the current errno's text ("ar: name: text") and exits 1,
// after the undo.
[[noreturn]] void error(const char *name);

// Reports the archive, by the name given, with the text for EINVAL and
// exits 1, after the undo: the archive, or a member's file that ended
// early, is not what its headers say.
[[noreturn]] void bad_format(const char *archive);

// Reports the formatted message ("ar: message") and exits 1, after the
// undo.
[[noreturn]] void fail_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
