// Stretches in which every signal that can be held is held back: a spool
// file that still has a name, a change of the archive from its journal's
// name to its commit, an extracted file while it is written. A signal that
// arrives meanwhile takes effect when the outermost stretch ends, with
// whatever it guarded whole. Stretches nest.
#pragma once

void guard_begin();
void guard_end();

// Whether a signal held back waits to take effect.
bool guard_signal_pending();
