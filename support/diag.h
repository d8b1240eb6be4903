// Fatal reporters shared by both tools. Each writes one line on standard
// error, "<program_name>: <message>" (die_errno adds " (<strerror>)"), and
// ends the process with status 1.
#pragma once

// argv[0] exactly as the tool was invoked; set first thing in main.
extern const char *program_name;

// Report the formatted message and exit(1).
[[noreturn]] void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Like die, with the text of the current errno in parentheses.
[[noreturn]] void die_errno(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Called first by die and die_errno, when set: a program whose fatal
// reports must first put something right (ar's undo of a change) sets it.
extern void (*before_die)();

// Set in a forked child before exec: a fatal report there ends the child
// with _exit, so stream buffers inherited from the parent are never written
// a second time.
extern bool diag_in_child;
