// The archive tool's command line: option letters through getopt, the
// combination checks in their fixed order, one dispatch to the chosen
// operation, then the decision whether the tool chain's ranlib rebuilds the
// archive's table of contents.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <strings.h>
#include <unistd.h>

#include "ar/archive/archive.h"
#include "ar/base/failure.h"
#include "ar/base/options.h"
#include "ar/read/ops.h"
#include "ar/write/ops.h"
#include "support/child.h"
#include "support/diag.h"
#include "support/mem.h"
#include "support/stdfds.h"
#include "support/toolchain.h"

namespace {

using OpFunction = int (*)(const char *archive, char **operands);

// The archive operand as typed; the operation and ranlib get it.
const char *archive_path = nullptr;

// The letters of which one is required, and the operations that need
// member operands.
constexpr uint32_t OPERATION_BITS = OPT_DELETE | OPT_MOVE | OPT_PRINT | OPT_QUICK | OPT_REPLACE |
                                    OPT_LIST | OPT_EXTRACT | OPT_TOC;
constexpr uint32_t NEEDS_MEMBERS = OPT_DELETE | OPT_MOVE | OPT_QUICK | OPT_REPLACE;
static_assert(OPERATION_BITS == 0x63d8 && NEEDS_MEMBERS == 0x198,
              "the operation masks keep their values");

// Each operation letter with the bits it may be combined with, in the order
// in which the combination check tests them.
struct Combination {
    uint32_t bit;
    uint32_t allowed;
    const char *word;
};

constexpr Combination combinations[] = {
    {OPT_DELETE, OPT_DELETE | OPT_TRUNCATE | OPT_VERBOSE | OPT_TOC, "-d"},
    {OPT_MOVE, OPT_MOVE | OPT_AFTER | OPT_BEFORE | OPT_TRUNCATE | OPT_VERBOSE | OPT_TOC, "-m"},
    {OPT_PRINT, OPT_PRINT | OPT_TRUNCATE | OPT_VERBOSE | OPT_TOC, "-p"},
    {OPT_QUICK, OPT_QUICK | OPT_CREATE_QUIET | OPT_TRUNCATE | OPT_VERBOSE | OPT_TOC, "-q"},
    {OPT_REPLACE,
     OPT_REPLACE | OPT_AFTER | OPT_BEFORE | OPT_CREATE_QUIET | OPT_NEWER | OPT_TRUNCATE |
         OPT_VERBOSE | OPT_TOC,
     "-r"},
    {OPT_LIST, OPT_LIST | OPT_TRUNCATE | OPT_VERBOSE | OPT_TOC, "-t"},
    {OPT_EXTRACT, OPT_EXTRACT | OPT_KEEP_TIME | OPT_NEWER | OPT_TRUNCATE | OPT_VERBOSE | OPT_TOC,
     "-x"},
};

constexpr char usage_text[] =
    "usage:  ar -d [-TLsv] archive file ...\n"
    "\tar -m [-TLsv] archive file ...\n"
    "\tar -m [-abiTLsv] position archive file ...\n"
    "\tar -p [-TLsv] archive [file ...]\n"
    "\tar -q [-cTLsv] archive file ...\n"
    "\tar -r [-cuTLsv] archive file ...\n"
    "\tar -r [-abciuTLsv] position archive file ...\n"
    "\tar -t [-TLsv] archive [file ...]\n"
    "\tar -x [-ouTLsv] archive [file ...]\n";

[[noreturn]] void show_usage()
{
    fwrite(usage_text, 1, sizeof usage_text - 1, stderr);
    exit(1);
}

[[noreturn]] void option_conflict(const char *word)
{
    warnx("illegal option combination for %s", word);
    show_usage();
}

[[noreturn]] void usage_error(const char *message)
{
    warnx("%s", message);
    show_usage();
}

bool legacy_mode()
{
    static bool answered = false;
    static bool legacy = false;
    if (!answered) {
        answered = true;
        const char *mode = getenv("COMMAND_MODE");
        legacy = mode != nullptr && strcasecmp(mode, "legacy") == 0;
    }
    return legacy;
}

// A listing that went to a full disk is a failure, not a success.
void check_stdout()
{
    if (fflush(stdout) != 0 && stdout_failure == 0)
        stdout_failure = errno;
    if (stdout_failure != 0 || ferror(stdout)) {
        if (stdout_failure != 0)
            errno = stdout_failure;
        error("stdout");
    }
}

[[noreturn]] void exit_success()
{
    check_stdout();
    exit(0);
}

// SIGXFSZ as the program found it.
struct sigaction inherited_xfsz;

// A write past the file-size limit then fails with EFBIG, where the
// cut-back or the undo of a rewrite can still run, instead of ending the
// process in the middle of it.
void ignore_file_size_signal()
{
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &inherited_xfsz);
}

// Runs ranlib on the archive when -S did not forbid it, then exits.
[[noreturn]] void ranlib_stage(bool allowed, bool echo)
{
    if (!allowed)
        exit_success();
    check_stdout();
    // ranlib starts with SIGXFSZ as this program was given it.
    sigaction(SIGXFSZ, &inherited_xfsz, nullptr);
    arglist_reset();
    arglist_add(string_join(toolchain_prefix, "/bin", "/", target_triple, "-ranlib", nullptr));
    arglist_add((ar_options & OPT_TOC) ? "-f" : "-q");
    arglist_add(archive_path);
    if (arglist_run(echo) == 0) {
        fprintf(stderr, "%s: internal ranlib command failed\n", program_name);
        exit(1);
    }
    exit_success();
}

// What the letters of the command line chose besides the option set.
struct Letters {
    OpFunction op;       // null for -s alone
    bool ranlib_echo;    // -V
    bool ranlib_allowed; // no -S
};

// The getopt loop: each operation letter picks its function, each modifier
// sets its bit.
Letters read_letters(int argc, char **argv)
{
    Letters l = {nullptr, false, true};
    int ch;
    while ((ch = getopt(argc, argv, "abcdilLmopqrSsTtuVvx")) != -1) {
        switch (ch) {
        case 'a': ar_options |= OPT_AFTER; break;
        case 'b':
        case 'i': ar_options |= OPT_BEFORE; break;
        case 'c': ar_options |= OPT_CREATE_QUIET; break;
        case 'd': ar_options |= OPT_DELETE; l.op = op_delete; break;
        case 'l': spool_dir = "."; break;
        case 'L': ar_options &= ~OPT_TRUNCATE; break;
        case 'm': ar_options |= OPT_MOVE; l.op = op_move; break;
        case 'o': ar_options |= OPT_KEEP_TIME; break;
        case 'p': ar_options |= OPT_PRINT; l.op = op_print; break;
        case 'q': ar_options |= OPT_QUICK; l.op = op_quick; break;
        case 'r': ar_options |= OPT_REPLACE; l.op = op_replace; break;
        case 'S': ar_options &= ~OPT_TOC; l.ranlib_allowed = false; break;
        case 's': ar_options |= OPT_TOC; break;
        case 'T': ar_options |= OPT_TRUNCATE; break;
        case 't': ar_options |= OPT_LIST; l.op = op_list; break;
        case 'u': ar_options |= OPT_NEWER; break;
        case 'V': l.ranlib_echo = true; break;
        case 'v': ar_options |= OPT_VERBOSE; break;
        case 'x': ar_options |= OPT_EXTRACT; l.op = op_extract; break;
        default: show_usage();
        }
    }
    return l;
}

// The combination checks in their fixed order; takes the position and the
// archive operand and returns the member operands.
char **take_operands(char **operands)
{
    if ((ar_options & OPERATION_BITS) == 0)
        usage_error("one of options -dmpqrtsx is required");
    if ((ar_options & OPT_AFTER) && (ar_options & OPT_BEFORE))
        usage_error("only one of -a and -[bi] options allowed");
    if (ar_options & (OPT_AFTER | OPT_BEFORE)) {
        if (*operands == nullptr)
            usage_error("no position operand specified");
        position_arg = *operands++;
        position_name = base_name(position_arg);
    }
    for (const Combination &c : combinations)
        if ((ar_options & c.bit) && (ar_options & ~c.allowed))
            option_conflict(c.word);
    if (*operands == nullptr)
        usage_error("no archive specified");
    archive_path = *operands++;
    if ((ar_options & NEEDS_MEMBERS) && *operands == nullptr)
        usage_error("no archive members specified");
    return operands;
}

}  // namespace

int main(int argc, char **argv)
{
    standard_descriptors_reserve();
    ignore_file_size_signal();
    // The support library's fatal reports (memory exhausted) undo what
    // this run changed first, as error does.
    before_die = failure_before_report;
    program_name = argv[0];
    if (argc < 3)
        show_usage();

    if (argv[1][0] != '-') {
        size_t len = strlen(argv[1]);
        char *word = static_cast<char *>(malloc(len + 2));
        if (word == nullptr)
            err(1, nullptr);
        word[0] = '-';
        memcpy(word + 1, argv[1], len + 1);
        argv[1] = word;
    }
    Letters letters = read_letters(argc, argv);
    char **operands = take_operands(argv + optind);

    if (letters.op != nullptr) {
        int result = letters.op(archive_path, operands);
        if (result != 0)
            exit(result);
    } else {
        // -s alone: ranlib gets the archive only once what a stopped change
        // left is recovered.
        archive_recover_for_ranlib(archive_path);
    }

    if (ar_options & OPT_TOC)
        ranlib_stage(letters.ranlib_allowed, letters.ranlib_echo);
    if (legacy_mode())
        exit_success();
    if (archive_written)
        ranlib_stage(letters.ranlib_allowed, letters.ranlib_echo);
    exit_success();
}
