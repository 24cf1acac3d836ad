/* SPDX-License-Identifier: ISC */
/* /init of the virtual router, built statically for each machine's
 * processor. Loads the reference driver, then for each scenario puts its
 * configuration files in /etc/config, its saved changes in /tmp/.uci and
 * its bus daemon at /var/run/ubus/ubus.sock, and runs every probe on every
 * row. Each answer goes to the console as
 *   wanprobe-row PROBE SCENARIO INTERFACE STATUS WORD STANDARD-ERROR
 * and what the run cost, as this kernel counted it, as
 *   wanprobe-cost PROBE PEAK-KIB MICROSECONDS
 * beside the same for a trivial static program ("trivial"). */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define SOCK "/var/run/ubus/ubus.sock"

static char empty[1];

/* The whole file, NUL-terminated; "" when it cannot be read. */
static char *slurp(const char *path) {
    char *buf = NULL;
    size_t len = 0, cap = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n;

    if (fd < 0)
        return empty;
    for (;;) {
        if (len + 4096 + 1 > cap) {
            char *more = realloc(buf, cap = (cap + 4096) * 2);
            if (!more)
                break;
            buf = more;
        }
        n = read(fd, buf + len, cap - len - 1);
        if (n <= 0)
            break;
        len += (size_t)n;
    }
    close(fd);
    if (!buf)
        return empty;
    buf[len] = '\0';
    return buf;
}

/* What slurp gave back, so that the init's own memory stays as it was: a
 * child forked from it starts with it, and the kernel counts it in the
 * child's peak. */
static void release(char *text) {
    if (text != empty)
        free(text);
}

static int copy(const char *from, const char *to) {
    char *text = slurp(from);
    int fd = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    size_t len = strlen(text);
    int ok = fd >= 0 && write(fd, text, len) == (ssize_t)len;

    if (fd >= 0)
        close(fd);
    release(text);
    return ok ? 0 : -1;
}

/* The files of one folder copied into another, by name; a folder there
 * (a package that is a folder, not a file) made again, empty. */
static void copy_folder(const char *from, const char *to) {
    DIR *d = opendir(from);
    struct dirent *e;

    if (!d)
        return;
    /* cppcheck-suppress readdirCalled */
    while ((e = readdir(d)) != NULL) {
        char a[512], b[512];
        struct stat st;
        if (e->d_name[0] == '.')
            continue;
        snprintf(a, sizeof a, "%s/%s", from, e->d_name);
        snprintf(b, sizeof b, "%s/%s", to, e->d_name);
        if (stat(a, &st) == 0 && S_ISDIR(st.st_mode))
            mkdir(b, 0755);
        else
            copy(a, b);
    }
    closedir(d);
}

/* Empties a folder of its files and empty folders. */
static void empty_folder(const char *path) {
    DIR *d = opendir(path);
    struct dirent *e;

    if (!d)
        return;
    /* cppcheck-suppress readdirCalled */
    while ((e = readdir(d)) != NULL) {
        char a[512];
        if (e->d_name[0] == '.')
            continue;
        snprintf(a, sizeof a, "%s/%s", path, e->d_name);
        if (unlink(a) != 0)
            rmdir(a);
    }
    closedir(d);
}

static long long now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

/* Runs argv with standard output and error into files; its exit status,
 * and its peak resident memory and run time as the kernel counted them. */
static int run(char *const argv[], const char *out, const char *err, long *kib, long long *us) {
    long long t0 = now_us();
    pid_t pid = fork();
    struct rusage use;
    int ws = 0;

    if (pid == 0) {
        int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644), e = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        execv(argv[0], argv);
        _exit(127);
    }
    memset(&use, 0, sizeof use);
    if (pid < 0 || wait4(pid, &ws, 0, &use) < 0)
        return -1;
    *us = now_us() - t0;
    *kib = use.ru_maxrss;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

/* Line ends as spaces, the trailing ones dropped, as the shell init has it. */
static void flatten(char *s, int keep_first_line_only) {
    size_t n;

    if (keep_first_line_only) {
        /* $(cmd) drops the trailing newlines only */
        n = strlen(s);
        while (n > 0 && s[n - 1] == '\n')
            s[--n] = '\0';
        return;
    }
    for (char *p = s; *p; p++)
        if (*p == '\n')
            *p = ' ';
    n = strlen(s);
    while (n > 0 && s[n - 1] == ' ')
        s[--n] = '\0';
}

/* The guest's file systems, the console, and what kernel it is. */
static void start(void) {
    struct utsname u;
    char *uptime;
    int fd;

    mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    mount("tmpfs", "/tmp", "tmpfs", 0, NULL);
    mount("tmpfs", "/var/run", "tmpfs", 0, NULL);
    mkdir("/tmp/.uci", 0700);
    mkdir("/var/run/ubus", 0755);
    fd = open("/dev/console", O_RDWR);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    uptime = slurp("/proc/uptime");
    uptime[strcspn(uptime, " ")] = '\0';
    printf("wanprobe-vm: up after %s s\n", uptime);
    release(uptime);
    uname(&u);
    printf("wanprobe-vm: kernel %s %s\n", u.release, u.machine);
}

/* The reference driver with the scenario's interfaces (names=... words=...
 * errors=...), the one loaded before removed first; none without any. */
static void load_driver(const char *scn) {
    static int loaded;
    char path[128], *args;
    int fd;

    if (loaded && syscall(SYS_delete_module, "wanprobe_drv", O_NONBLOCK) != 0)
        printf("wanprobe-vm: driver not removed (%s)\n", strerror(errno));
    loaded = 0;
    snprintf(path, sizeof path, "/vm/%.63s/driver.args", scn);
    args = slurp(path);
    args[strcspn(args, "\n")] = '\0';
    if (!*args) {
        release(args);
        return;
    }
    fd = open("/vm/wanprobe_drv.ko", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && syscall(SYS_finit_module, fd, args, 0) == 0) {
        loaded = 1;
        printf("wanprobe-vm: driver loaded for %s\n", scn);
    } else {
        printf("wanprobe-vm: driver not loaded for %s (%s)\n", scn, strerror(errno));
    }
    if (fd >= 0)
        close(fd);
    release(args);
}

/* The scenarios of the rows in the order of their first row, each once. */
static int scenarios_of(const char *rows, char scenarios[][64], int max) {
    int n = 0;

    for (const char *line = rows; *line && n < max;) {
        char scn[64];
        int seen = 0;
        if (sscanf(line, "%63s", scn) == 1) {
            for (int i = 0; i < n; i++)
                seen |= strcmp(scenarios[i], scn) == 0;
            if (!seen)
                strcpy(scenarios[n++], scn);
        }
        line += strcspn(line, "\n");
        line += *line == '\n';
    }
    return n;
}

/* Whether the machine has the router's own bus daemon, and the object
 * server that puts a scenario's objects on it. */
static int router_daemon(void) {
    return access("/bin/ubusd", X_OK) == 0 && access("/bin/wanprobe-objectd", X_OK) == 0;
}

/* A daemon started with its ready descriptor as 3; its pid. */
static pid_t spawn(char *const argv[], int ready) {
    pid_t pid = fork();

    if (pid == 0) {
        if (ready >= 0 && dup2(ready, 3) != 3)
            _exit(127);
        execv(argv[0], argv);
        _exit(127);
    }
    return pid;
}

/* Until the daemon says it listens (the scripted one: one byte; the object
 * server: once its objects are on the bus, then once the probe's side
 * begins), or it ended. */
static void wait_ready(int ready, int bytes) {
    char said;

    for (int n = 0; n < bytes;) {
        ssize_t r = read(ready, &said, 1);
        if (r == 1)
            n++;
        else if (r == 0 || errno != EINTR)
            break;
    }
}

/* The scenario's files in place and its bus daemon listening: the router's
 * own with the object server, or the scripted one where the scenario says
 * so or the machine has no other, or none where its bus is missing; their
 * pids in daemons, -1 for none. */
static void set_up(const char *scn, pid_t daemons[2]) {
    char path[128], *daemon;
    int ready[2];

    empty_folder("/etc/config");
    empty_folder("/tmp/.uci");
    snprintf(path, sizeof path, "/vm/%.63s/config", scn);
    copy_folder(path, "/etc/config");
    snprintf(path, sizeof path, "/vm/%.63s/changes", scn);
    copy_folder(path, "/tmp/.uci");
    daemons[0] = daemons[1] = -1;
    snprintf(path, sizeof path, "/vm/%.63s/daemon", scn);
    daemon = slurp(path);
    daemon[strcspn(daemon, "\n")] = '\0';
    snprintf(path, sizeof path, "/vm/%.63s.scn", scn);
    /* close-on-exec: only the daemon's own copy, as 3, stays open */
    if (strcmp(daemon, "none") == 0 || pipe2(ready, O_CLOEXEC) != 0) {
        release(daemon);
        return;
    }
    if (router_daemon() && strcmp(daemon, "router") == 0) {
        char *ubusd[] = {"/bin/ubusd", "-s", SOCK, "-A", "/tmp/acl", NULL};
        char *objectd[] = {"/bin/wanprobe-objectd", "--socket", SOCK, "--scenario", path, "--ready-fd", "3", NULL};
        mkdir("/tmp/acl", 0700);
        daemons[0] = spawn(ubusd, -1);
        daemons[1] = spawn(objectd, ready[1]);
        close(ready[1]);
        wait_ready(ready[0], 2);
    } else {
        char *scripted[] = {
            "/bin/wanprobe-scripted-ubusd", "--socket", SOCK, "--scenario", path, "--ready-fd", "3", NULL};
        daemons[0] = spawn(scripted, ready[1]);
        close(ready[1]);
        wait_ready(ready[0], 1);
    }
    close(ready[0]);
    release(daemon);
}

/* The object server first, then the daemon. */
static void tear_down(const pid_t daemons[2]) {
    for (int i = 1; i >= 0; i--)
        if (daemons[i] > 0 && kill(daemons[i], SIGTERM) == 0)
            waitpid(daemons[i], NULL, 0);
    unlink(SOCK);
}

/* One probe on each row of the scenario: its answer and its cost. */
static void run_rows(const char *probe, const char *rows, const char *scenario) {
    char bin[96];

    snprintf(bin, sizeof bin, "/bin/wanprobe-%s", probe);
    for (const char *line = rows; *line;) {
        char scn[64], iface[64];
        if (sscanf(line, "%63s %63s", scn, iface) == 2 && strcmp(scn, scenario) == 0) {
            char *argv[] = {bin, iface, NULL};
            long kib = 0;
            long long us = 0;
            int rc = run(argv, "/tmp/out", "/tmp/err", &kib, &us);
            char *out = slurp("/tmp/out"), *err = slurp("/tmp/err");
            flatten(out, 1);
            flatten(err, 0);
            printf("wanprobe-row %s %s %s %d %s %s\n", probe, scn, iface, rc, *out ? out : "-", err);
            printf("wanprobe-cost %s %ld %lld\n", probe, kib, us);
            release(out);
            release(err);
        }
        line += strcspn(line, "\n");
        line += *line == '\n';
    }
}

/* Every probe named in probes (space-separated) on the scenario's rows. */
static void run_probes(const char *probes, const char *rows, const char *scenario) {
    for (const char *p = probes; *p;) {
        char probe[64];
        size_t plen = strcspn(p, " \n");
        if (plen > 0 && plen < sizeof probe) {
            memcpy(probe, p, plen);
            probe[plen] = '\0';
            run_rows(probe, rows, scenario);
        }
        p += plen + (p[plen] != '\0');
    }
}

int main(void) {
    char scenarios[128][64];
    char *rows, *probes;
    int nscn;

    start();
    probes = slurp("/vm/probes");
    rows = slurp("/vm/rows");
    nscn = scenarios_of(rows, scenarios, 128);
    /* what doing nothing costs here, beside, with the init as it stays
     * for the probes */
    for (int n = 0; n < 5; n++) {
        char *argv[] = {"/bin/trivial", NULL};
        long kib = 0;
        long long us = 0;
        run(argv, "/tmp/out", "/tmp/err", &kib, &us);
        printf("wanprobe-cost trivial %ld %lld\n", kib, us);
    }
    printf("wanprobe-vm: bus daemon %s\n", router_daemon() ? "router" : "scripted");
    for (int i = 0; i < nscn; i++) {
        pid_t daemons[2];
        load_driver(scenarios[i]);
        set_up(scenarios[i], daemons);
        run_probes(probes, rows, scenarios[i]);
        tear_down(daemons);
    }
    printf("wanprobe-vm: done\n");
    sync();
    reboot(RB_AUTOBOOT);
    return 0;
}
