/* SPDX-License-Identifier: ISC */
/* Runs one or two commands N times each, alternating, with their output
 * discarded, and prints per command: median and quartiles of the wall time
 * in microseconds, and the peak resident size in KiB.
 *   timeloop N -- CMD [ARG...] [-- CMD2 [ARG...]] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Times child processes from fork to wait. main cuts its arguments in place into one or two argv
   arrays and then runs the commands in turn within each round, so that a drift in machine load
   falls on both alike. run_once returns the elapsed microseconds and raises the peak size when a
   run exceeds it. The times are sorted once all runs are done, and the quantiles are read by
   index. */
static double now_us(void) {
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static int cmp(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;

    return x < y ? -1 : x > y;
}

static double run_once(char **argv, long *maxrss) {
    struct rusage ru;
    double t0 = now_us();
    int status;
    pid_t pid = fork();

    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);

        dup2(null, 1);
        execv(argv[0], argv);
        /* Reached only when execv fails; _exit ends the child without flushing stdio buffers
           inherited from the parent. */
        _exit(127);
    }
    wait4(pid, &status, 0, &ru);
    if (ru.ru_maxrss > *maxrss)
        *maxrss = ru.ru_maxrss;
    return now_us() - t0;
}

int main(int argc, char **argv) {
    char **cmd[2] = {NULL, NULL};
    int ncmd = 0, n, i, c;
    double *t[2];
    long rss[2] = {0, 0};

    if (argc < 4 || strcmp(argv[2], "--") != 0) {
        fprintf(stderr, "usage: timeloop N -- CMD [ARG...] [-- CMD2 [ARG...]]\n");
        return 2;
    }
    n = atoi(argv[1]);
    for (i = 2; i < argc && ncmd < 2; i++) {
        if (strcmp(argv[i], "--") == 0) {
            /* The separator becomes the NULL that ends the argv before it; a trailing one starts
               no second command. */
            argv[i] = NULL;
            if (i + 1 < argc)
                cmd[ncmd++] = &argv[i + 1];
        }
    }
    for (c = 0; c < ncmd; c++) {
        if (cmd[c][0] == NULL || n <= 0) {
            fprintf(stderr, "timeloop: a command is empty, or N is not a positive number\n");
            return 2;
        }
    }
    if (ncmd == 0)
        return 2;
    for (c = 0; c < ncmd; c++)
        t[c] = calloc((size_t)n, sizeof(double));
    for (i = 0; i < n; i++)
        for (c = 0; c < ncmd; c++)
            t[c][i] = run_once(cmd[c], &rss[c]);
    for (c = 0; c < ncmd; c++) {
        qsort(t[c], (size_t)n, sizeof(double), cmp);
        /* Plain indexes into the sorted times, with no averaging: n = 5 reads entries 2, 1 and 3,
           n = 1 reads entry 0 three times. */
        printf("%.1f %.1f %.1f %ld\n", t[c][n / 2], t[c][n / 4], t[c][3 * n / 4], rss[c]);
    }
    return 0;
}
