// The operations that change the archive. Each takes the archive's name as
// typed and the member operands (a null-terminated vector it may shrink)
// and returns 0 for success, 1 for failure.
#pragma once

int op_delete(const char *archive, char **operands);
int op_move(const char *archive, char **operands);
int op_quick(const char *archive, char **operands);
int op_replace(const char *archive, char **operands);
