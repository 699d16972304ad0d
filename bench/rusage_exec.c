/* rusage_exec: runs one program and writes its own resource use to a file.
 *
 *   rusage_exec --out FILE [--preload LIB] [--env NAME=VALUE]... -- PROGRAM ARGS...
 *
 * It sits between a launcher and the measured program (under camsim, for
 * instance, whose own work must not be charged to the program), so it:
 *   - forks and execs PROGRAM, with LIB put first in LD_PRELOAD and the
 *     extra environment entries set for it alone;
 *   - passes SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 on to it;
 *   - waits for it with wait4 and writes one JSON line to FILE:
 *       {"pid":N,"exec_ns":T,"exit_ns":T,"utime_us":N,"stime_us":N,
 *        "maxrss_kb":N,"minflt":N,"majflt":N,"nvcsw":N,"nivcsw":N,
 *        "exited":0|1,"code":N,"signal":N}
 *     (times are CLOCK_MONOTONIC nanoseconds: just before the fork and when
 *     wait4 returned);
 *   - exits with the program's status (128 + the signal when it was killed).
 * Standard input, output and error are the program's, untouched.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t child_pid;

static void forward(int sig) {
    if (child_pid > 0) kill((pid_t)child_pid, sig);
}

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void usage(void) {
    fprintf(stderr, "usage: rusage_exec --out FILE [--preload LIB] [--env NAME=VALUE]... -- PROGRAM ARGS...\n");
    exit(2);
}

int main(int argc, char** argv) {
    const char* out = NULL;
    const char* preload = NULL;
    int first = -1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            first = i + 1;
            break;
        }
        if (i + 1 >= argc) usage();
        if (strcmp(argv[i], "--out") == 0) {
            out = argv[++i];
        } else if (strcmp(argv[i], "--preload") == 0) {
            preload = argv[++i];
        } else if (strcmp(argv[i], "--env") == 0) {
            ++i; /* applied in the child */
        } else {
            usage();
        }
    }
    if (out == NULL || first < 0 || first >= argc) usage();

    static const int forwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = forward;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    /* Block them until the child's pid is known, so none is lost. */
    sigset_t block, old;
    sigemptyset(&block);
    for (size_t i = 0; i < sizeof(forwarded) / sizeof(forwarded[0]); ++i) {
        sigaction(forwarded[i], &sa, NULL);
        sigaddset(&block, forwarded[i]);
    }
    sigprocmask(SIG_BLOCK, &block, &old);

    const long long exec_ns = now_ns();
    const pid_t pid = fork();
    if (pid < 0) {
        perror("rusage_exec: fork");
        return 127;
    }
    if (pid == 0) {
        for (size_t i = 0; i < sizeof(forwarded) / sizeof(forwarded[0]); ++i) signal(forwarded[i], SIG_DFL);
        sigprocmask(SIG_SETMASK, &old, NULL);
        for (int i = 1; i < first - 1; ++i) {
            if (strcmp(argv[i], "--env") == 0)
                putenv(argv[++i]);
            else if (strcmp(argv[i], "--out") == 0 || strcmp(argv[i], "--preload") == 0)
                ++i;
        }
        if (preload != NULL) {
            const char* existing = getenv("LD_PRELOAD");
            char* value = NULL;
            if (existing != NULL && *existing != '\0') {
                if (asprintf(&value, "%s:%s", preload, existing) < 0) _exit(127);
            } else {
                value = strdup(preload);
            }
            setenv("LD_PRELOAD", value, 1);
        }
        execvp(argv[first], argv + first);
        fprintf(stderr, "rusage_exec: cannot run %s: %s\n", argv[first], strerror(errno));
        _exit(127);
    }
    child_pid = pid;
    sigprocmask(SIG_SETMASK, &old, NULL);

    int status = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof(ru));
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            perror("rusage_exec: wait4");
            return 127;
        }
    }
    const long long exit_ns = now_ns();
    child_pid = 0;

    FILE* f = fopen(out, "a");
    if (f != NULL) {
        fprintf(f,
                "{\"pid\":%d,\"exec_ns\":%lld,\"exit_ns\":%lld,\"utime_us\":%lld,\"stime_us\":%lld,"
                "\"maxrss_kb\":%ld,\"minflt\":%ld,\"majflt\":%ld,\"nvcsw\":%ld,\"nivcsw\":%ld,"
                "\"exited\":%d,\"code\":%d,\"signal\":%d}\n",
                (int)pid, exec_ns, exit_ns, (long long)ru.ru_utime.tv_sec * 1000000LL + ru.ru_utime.tv_usec,
                (long long)ru.ru_stime.tv_sec * 1000000LL + ru.ru_stime.tv_usec, ru.ru_maxrss, ru.ru_minflt,
                ru.ru_majflt, ru.ru_nvcsw, ru.ru_nivcsw, WIFEXITED(status) ? 1 : 0,
                WIFEXITED(status) ? WEXITSTATUS(status) : 0, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        fclose(f);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
