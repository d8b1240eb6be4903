// The operations that only read the archive. Each takes the member
// operands (a null-terminated vector it may shrink) and returns 0 for
// success, 1 for failure.
#pragma once

int op_list(char **operands);
int op_print(char **operands);
int op_extract(char **operands);
