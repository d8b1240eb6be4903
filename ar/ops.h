// The seven archive operations. Each takes the member operands (a
// null-terminated vector it may shrink) and returns 0 for success, 1 for
// failure.
#pragma once

int op_list(char **operands);
int op_print(char **operands);
int op_extract(char **operands);
int op_delete(char **operands);
int op_move(char **operands);
int op_quick(char **operands);
int op_replace(char **operands);
