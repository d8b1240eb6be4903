// The operations that change the archive. Each takes the member operands
// (a null-terminated vector it may shrink) and returns 0 for success, 1 for
// failure.
#pragma once

int op_delete(char **operands);
int op_move(char **operands);
int op_quick(char **operands);
int op_replace(char **operands);
