// Matching member operands against the member just read.
#pragma once

// Removes and returns the first operand that names the current member, or
// returns null and leaves the list as it is.
char *take_operand(char **operands);

// Whether the last path component of operand names the current member
// (only the first 15 characters count under -T).
bool name_matches(const char *operand);

// Warns "<operand>: not found in archive" for each operand left.
void report_missing(char **operands);
