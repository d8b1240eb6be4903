// Spool files: files without a name for staging member data, for the undo
// of a rewrite and for a file's old contents while -x writes over it, in
// the spool directory (-l, TMPDIR, or /tmp).
#pragma once

// The name under which failures on spool files are reported.
extern const char spool_name[];

// A new, empty file for reading and writing that no name leads to; a
// failure ends the run, naming the spool.
int spool_create();
