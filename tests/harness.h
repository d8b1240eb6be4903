// Black-box test support: run a program in a directory with a chosen
// argument vector and environment, capture stdout, stderr and how it ended;
// temporary directories; byte-level file helpers; the pieces every table of
// cases shares.
#pragma once

#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <sys/resource.h>
#include <vector>

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit code, or -1 when killed
    int signal = 0;   // the signal that ended it, or 0
};

struct RunOptions {
    std::string cwd;                   // working directory ("" = current)
    std::vector<std::string> env;      // NAME=value; replaces the defaults of the same name
    bool clean_env = true;             // start from PATH, LC_ALL=C and TZ=UTC only
    std::string stdout_path;           // send stdout to this file instead of capturing
    rlim_t fsize_limit = RLIM_INFINITY;  // RLIMIT_FSIZE for the child
    std::vector<int> closed;           // standard descriptors the child starts without
    int uid = -1;                      // run as this user and group (as root); -1: as the test
    int gid = -1;
};

// The child starts as a shell starts a command in the foreground: every
// signal at its default disposition, none blocked.

RunResult run(const std::vector<std::string> &argv, const RunOptions &options = {});

// Everything about a result, for failure messages (binary shown in hex).
std::string describe(const std::vector<std::string> &argv, const RunResult &r);

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// One run of the test build's ar: its argument vector and how it ended.
struct Ran {
    std::vector<std::string> argv;
    RunResult r;
    std::string text() const { return describe(argv, r); }
};

// The program at path as the user that options run as can start it: path
// itself for the test's own user; for another user (options.uid set) a
// copy in a directory that every user may enter, made for this test
// process on first use and removed when it ends, since the build directory
// may lie below one that only its owner can enter. The copy keeps the
// program's file name, so its messages begin as the original's do.
std::string program_for(const std::string &path, const RunOptions &options);

// The argument vector that runs the test build's ar with args (as another
// user, its copy from program_for).
std::vector<std::string> ar_command(std::vector<std::string> args, const RunOptions &opt = {});

// Runs the test build's ar with cwd, or the directory dir, as its working
// directory (as another user, its copy from program_for).
Ran ar_at(const std::string &cwd, std::vector<std::string> args, RunOptions opt = {});
Ran ar(const TempDir &dir, std::vector<std::string> args, RunOptions opt = {});

// A reader's arguments for an archive elsewhere: args with every "lib.a"
// replaced by the path archive.
std::vector<std::string> with_archive(std::vector<std::string> args, const std::string &archive);

// What the files in dir hold, each under its name (and its modification
// time where dated): what an extraction made, to compare with another.
std::string files_made(const std::string &dir, bool dated = false);

// Whether strace is installed and may trace a child here (asked once).
bool strace_usable();

// A strace command line, put in front of a program's: strace -qq -o LOG,
// then -f, -y and -P as asked, the calls traced, the signals shown, and
// the clauses that fail, delay or signal a call, in the order given:
//
//   Strace().log(dir / "log").path("lib.a").trace("pread64")
//       .inject("pread64:error=EIO:when=3").command(ar_command({"-t", "lib.a"}))
//
// The log is /dev/null unless one is given.
class Strace {
public:
    Strace &program(std::string path);   // another strace than /usr/bin/strace
    Strace &quiet(int level);            // -q (1) or -qq (2, the default)
    Strace &log(std::string path);       // -o
    Strace &follow();                    // -f: the program's children too
    Strace &show_paths();                // -y: descriptors with their paths
    Strace &summary();                   // -c: a count of each call into the log instead
    Strace &path(std::string path);      // -P: only calls on this path; once for each
    Strace &trace(std::string set);      // -e trace=SET
    Strace &signals(std::string set);    // -e signal=SET
    Strace &inject(std::string clause);  // -e inject=CLAUSE ("CALL:error=EIO:when=2")
    // The program gets sig at its when-th call of call, the one call traced
    // (-e trace=CALL -e inject=CALL:signal=SIG:when=N).
    Strace &signal_at(const std::string &call, const std::string &sig, int when);
    // The whole command line: strace's, then argv (the program's).
    std::vector<std::string> command(const std::vector<std::string> &argv) const;

private:
    std::string program_ = "/usr/bin/strace";
    int quiet_ = 2;
    std::string log_ = "/dev/null";
    bool follow_ = false;
    bool show_paths_ = false;
    bool summary_ = false;
    std::vector<std::string> paths_;
    std::string trace_, signals_;
    std::vector<std::string> injections_;
};

// Runs the test build's ar with args under strace as s says, as ar_at and
// ar run it. What strace says of itself on standard error ("strace: ...")
// is not the program's: it is taken out of the result.
Ran traced_ar_at(const Strace &s, const std::string &cwd, std::vector<std::string> args,
                 RunOptions opt = {});
Ran traced_ar(const Strace &s, const TempDir &dir, std::vector<std::string> args,
              RunOptions opt = {});

// The calls of a strace -c summary (Strace::summary) by name, and how often
// each was made; call_count gives 0 for one that is not there.
std::map<std::string, long> call_counts(const std::string &summary);
long call_count(const std::map<std::string, long> &calls, const std::string &name);

// The call that cuts a file to its length, and the one that sends a file's
// bytes to another file, by the names strace gives them.
extern const char *const TRUNCATE_CALL;
extern const char *const SENDFILE_CALL;

// The program traced by the strace run strace_pid once strace has logged
// (into log) that it stopped at a SIGSTOP injected at a call (strace's
// "inject=CALL:signal=SIGSTOP:when=N"); -1 when strace ended first, or when
// no stop came within wait_until's bound (the run and its strace are then
// killed). SIGCONT to it lets it go on. With stops, once it has logged that
// many stops.
pid_t wait_for_strace_stop(pid_t strace_pid, const std::string &log, int stops = 1);

// Starts argv in the directory cwd with standard output and error on the
// descriptors given, as a shell would (no signal blocked); returns its pid.
pid_t start_program(const std::vector<std::string> &argv, const std::string &cwd, int out_fd,
                    int err_fd);

// A run under strace held at its first injected stop: strace's pid, and the
// stopped program's (not above 0 when it ended before its stop).
struct HeldRun {
    pid_t strace = -1;
    pid_t stopped = -1;
};

// Starts the strace command line argv (whose first injection stops the
// program with SIGSTOP, logging into log, which it first removes) in cwd,
// and waits until the program stopped. Output and error go to the descriptors given, or to
// /dev/null where they are -1.
HeldRun start_held(const std::vector<std::string> &argv, const std::string &cwd,
                   const std::string &log, int out_fd = -1, int err_fd = -1);

// The files that take a held run's standard output and error (dir/NAME.out
// and dir/NAME.err).
struct OutputFiles {
    std::string out_path, err_path;
    int out_fd, err_fd;

    explicit OutputFiles(const std::string &dir, const std::string &name = "reader");
    OutputFiles(const OutputFiles &) = delete;
    OutputFiles &operator=(const OutputFiles &) = delete;
    // The run has them; this process lets go of its own.
    void close_here();
};

// Polls until reached() holds: a state to reach, not a time to pass. The
// bound, two minutes, only ends a test whose state never comes; then false.
bool wait_until(const std::function<bool()> &reached);

// Whether the pipe whose reading end is fd holds at least bytes.
bool pipe_holds(int fd, int bytes);

// Whether some process waits for the flock of the file path (a "->" line of
// /proc/locks on its device and inode).
bool flock_waited_for(const std::string &path);

// Waits for pid: its exit code, or -1 when a signal ended it.
int exit_status(pid_t pid);

// Whether the process pid is in the system call number call (its
// /proc/PID/syscall).
bool waiting_in(pid_t pid, long call);

// Whether the process pid waits in the open of a FIFO for the other end (the
// kernel's wait for a partner, in /proc/PID/wchan).
bool waiting_for_fifo_partner(pid_t pid);

// Waits up to seconds for the child pid to end (its wait status in
// *status); kills it when it does not, and says so with false.
bool ended_within(pid_t pid, int seconds, int *status);

// A child that opens path read-write, takes its write lock and, holding it,
// runs work (true: it went well); it ends with status 0 or 1. Returns its
// pid once the lock is held, or -1 when it could not take it. The caller
// waits for the child.
pid_t hold_lock(const std::string &path, const std::function<bool(int fd)> &work);

// The first field of a row in a table of parameterised cases: the case's
// name. A row type derives from it, `struct MoveCase : Labelled {...}`, and
// is written `{"Label", ...}`; a failure then prints the row as its label.
struct Labelled {
    Labelled(const char *text) : label(text) {}
    Labelled(std::string text) : label(std::move(text)) {}
    std::string label;
};
std::ostream &operator<<(std::ostream &os, const Labelled &row);

// Names the cases of a parameterised test by their rows' labels: the last
// argument of INSTANTIATE_TEST_SUITE_P.
struct ByLabel {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row> &info) const
    {
        return info.param.label;
    }
};

void write_file(const std::string &path, const std::string &bytes, int mode = 0644);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// Sets a file's access and modification time.
void set_mtime(const std::string &path, long seconds);
// Creates the directories of path (like mkdir -p).
void make_dirs(const std::string &path);
// Puts the stand-in program at dir/relative (directories created).
void install_standin(const std::string &dir, const std::string &relative);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string &dir);
// The lines of text, without their newlines.
std::vector<std::string> split_lines(const std::string &text);
// Hex dump of bytes, 16 a line, for mismatch reports.
std::string hex(const std::string &bytes);

// The ranlib stand-in's place under a test directory, as the test build's
// programs look for it.
std::string ranlib_relative_path();
