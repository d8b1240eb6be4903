#include "ar/base/options.h"

#include <cstring>

ArOptions ar_options = 0;
const char *position_arg = nullptr;
const char *position_name = nullptr;
const char *spool_dir = nullptr;
bool archive_written = false;
int stdout_failure = 0;

const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}
