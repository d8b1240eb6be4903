// The assembler driver: scans its arguments for -arch and -V,
// turns the architecture into its family, and runs that family's assembler,
// <prefix>/<triple>/lib/as/<family>/as, with its own argument vector, changed
// only in argv[0]. When that assembler is missing it reports so on standard
// output and lists the installed ones.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "as/arch.h"
#include "as/host_arch.h"
#include "support/child.h"
#include "support/diag.h"
#include "support/mem.h"
#include "support/stdfds.h"
#include "support/toolchain.h"

namespace {

// The assembler of one architecture name under the build's tool-chain prefix.
char *assembler_path(const char *arch)
{
    return string_join(toolchain_prefix, "/", target_triple, "/lib/as/", arch, "/as", nullptr);
}

bool installed(const char *path)
{
    return access(path, F_OK) == 0;
}

// The not-installed report on standard output, then exit 1.
[[noreturn]] void report_not_installed(const char *path, const char *arch_name)
{
    // Only one place is ever tried, so the line names just that path.
    printf("%s: assembler (%s) for architecture %s not installed\n", program_name, path,
           arch_name);
    bool any = false;
    for (const ArchEntry *row = arch_table(); row->name != nullptr; ++row) {
        const char *candidate = assembler_path(row->name);
        if (!installed(candidate))
            continue;
        if (!any)
            printf("Installed assemblers are:\n");
        any = true;
        printf("%s for architecture %s\n", candidate, row->name);
    }
    if (!any)
        printf("%s: no assemblers installed\n", program_name);
    // The report is the whole answer of this run: never lose it silently.
    if (fflush(stdout) != 0 || ferror(stdout))
        die_errno("can't write to standard output");
    exit(1);
}

}  // namespace

int main(int argc, char **argv)
{
    standard_descriptors_reserve();
    program_name = argv[0];
    // A program started with an empty argument vector still reports under a
    // name (Linux 5.18 and later give it "" anyway).
    if (program_name == nullptr)
        program_name = "as";

    const char *arch_name = nullptr;
    int verbose = 0;

    // The argument scan: every letter of an examined argument counts.
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-')
            continue;
        if (arg[1] == '-' && arg[2] == '0')
            continue;
        bool pass_over_next = false;
        for (const char *p = arg + 1; *p != '\0'; ++p) {
            switch (*p & 0x7f) {
            case 'I':
            case 'N':
            case 'm':
            case 'o':
                if (p[1] == '\0')
                    pass_over_next = true;
                break;
            case 'a':
                if (strcmp(p, "arch") == 0) {
                    if (i + 1 >= argc)
                        die("missing argument to %s option", arg);
                    if (arch_name != nullptr)
                        die("more than one %s option (not allowed, use cc(1) instead)", arg);
                    // The name is visited as the next argument like any other.
                    arch_name = argv[i + 1];
                }
                break;
            case 'V':
                verbose = 1;
                break;
            default:
                break;
            }
        }
        if (pass_over_next)
            ++i;
    }

    // The architecture's family names the assembler's directory.
    ArchEntry entry;
    if (arch_name == nullptr) {
        if (!host_arch(&entry, nullptr))
            die("unknown host architecture (can't determine which assembler to run)");
        arch_name = entry.name;
    } else if (arch_find(arch_name, &entry)) {
        if (const ArchEntry *family = arch_family(entry.cpu_type))
            arch_name = family->name;
    }

    char *path = assembler_path(arch_name);

    if (!installed(path))
        report_not_installed(path, arch_name);

    // Hand-off: the whole argument vector, argv[0] replaced.
    char *alone[] = {path, nullptr};
    char **args = argc > 0 ? argv : alone;
    args[0] = path;
    exit(run_command(args, verbose) ? 0 : 1);
}
