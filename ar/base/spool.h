// Spool files: unnamed files for staging member data and for the undo of a
// rewrite, in the spool directory (-l, TMPDIR, or /tmp).
#pragma once

// The name under which failures on spool files are reported.
extern const char spool_name[];

// A new, empty, already unlinked file for reading and writing; a failure
// ends the run, naming the spool.
int spool_create();
