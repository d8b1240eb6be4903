// Matching member operands against the member just read.
#pragma once

// Takes the first operand in list order that names the current member and
// returns it, or returns null. The list reads as empty (its first entry
// null) once every operand is taken; operands_settle makes it exact.
char *take_operand(char **operands);

// Whether an operand not yet taken names the current member; nothing is
// taken.
bool operand_names_member(char **operands);

// Whether the last path component of operand names the current member
// (only the first 15 characters count under -T).
bool name_matches(const char *operand);

// Closes the gaps that taken operands left, so the list holds exactly the
// operands not taken yet, in order.
void operands_settle(char **operands);

// Forgets what take_operand learnt of the list: it holds all its operands
// again (a walk that starts again).
void operands_forget();

// Warns "<operand>: not found in archive" for each operand left.
void report_missing(char **operands);
