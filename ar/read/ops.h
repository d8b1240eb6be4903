// The operations that only read the archive. Each takes the archive's
// name as typed and the member operands (a null-terminated vector it may
// shrink) and returns 0 for success, 1 for failure.
#pragma once

int op_list(const char *archive, char **operands);
int op_print(const char *archive, char **operands);
int op_extract(const char *archive, char **operands);
