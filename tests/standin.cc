// Stand-in for the tool chain's ranlib and assemblers in tests. It appends
// its argument vector, one word a line, to $STANDIN_LOG, then ends as the
// test asks: killed by signal $STANDIN_SIGNAL, or exiting with
// $STANDIN_EXIT (0 when unset). With $STANDIN_XFSZ_LOG set it also writes
// there how it found SIGXFSZ: "default" or "ignored".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (const char *log = getenv("STANDIN_LOG")) {
        if (FILE *f = fopen(log, "a")) {
            for (int i = 0; i < argc; ++i)
                fprintf(f, "%s\n", argv[i]);
            fputs("--\n", f);
            fclose(f);
        }
    }
    if (const char *path = getenv("STANDIN_XFSZ_LOG")) {
        struct sigaction now;
        sigaction(SIGXFSZ, nullptr, &now);
        if (FILE *f = fopen(path, "w")) {
            fputs(now.sa_handler == SIG_IGN ? "ignored\n" : "default\n", f);
            fclose(f);
        }
    }
    if (const char *sig = getenv("STANDIN_SIGNAL")) {
        int n = atoi(sig);
        signal(n, SIG_DFL);
        raise(n);
    }
    const char *code = getenv("STANDIN_EXIT");
    return code != nullptr ? atoi(code) : 0;
}
