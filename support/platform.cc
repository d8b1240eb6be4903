/*
 * Answers each query with constants and keeps no state, so the calls need no order.
 */
#include "support/platform.h"

#include <cstring>

void mode_string(uint16_t, char *buf)
{
    // Eleven counts the literal's NUL.
    memcpy(buf, "xxxxxxxxxx", 11);
}

int32_t host_handle_open()
{
    return 0;
}

int32_t host_query(int32_t, int32_t, HostBasicInfo *info, int32_t *)
{
    memset(info, 0, sizeof *info);
    info->words[3] = 7;
    info->words[4] = 10;
    return 0;
}

int32_t host_handle_release(int32_t, int32_t)
{
    return 0;
}
