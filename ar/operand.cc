/*
 * Compares operands with the current member by last path component, and shrinks the caller's list
 * in place as operands are matched.
 */
#include "ar/operand.h"

#include <cstring>
#include <err.h>

#include "ar/archive.h"
#include "ar/options.h"

bool name_matches(const char *operand)
{
    const char *name = base_name(operand);
    if (ar_options & OPT_TRUNCATE)
        return strncmp(member_header.member_name, name, 15) == 0;
    return strcmp(member_header.member_name, name) == 0;
}

char *take_operand(char **operands)
{
    for (char **p = operands; *p != nullptr; ++p) {
        if (name_matches(*p)) {
            char *taken = *p;
            // Close the gap; the terminator moves down with the rest.
            do {
                p[0] = p[1];
            } while (*p++ != nullptr);
            return taken;
        }
    }
    return nullptr;
}

void report_missing(char **operands)
{
    for (char **p = operands; *p != nullptr; ++p)
        warnx("%s: not found in archive", *p);
}
