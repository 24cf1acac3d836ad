# SPDX-License-Identifier: ISC
"""Mutation tester: small mechanical faults put into the probe's sources one
at a time, each built and run against the host step's tests. A fault the tests do
not notice is a gap, unless it is listed as equivalent with its reason."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

# the source tree gets no byte code of the module beside this file
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mutants import diff_of, mutants_of  # noqa: E402  (beside this file)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_EQUIVALENT = os.path.join(ROOT, "tests", "mutate", "mutants-equivalent.txt")
VALGRIND = "valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite"

# --- the equivalence file -----------------------------------------------------


def read_equivalent(path):
    """key -> reason, from lines "KEY -- reason"; # starts a comment line."""
    out = {}
    if not os.path.exists(path):
        return out
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            close = line.rfind("`")
            sep = line.find(" -- ", close if close >= 0 else 0)
            if sep < 0:
                out[line.strip()] = ""
            else:
                out[line[:sep].strip()] = line[sep + 4 :].strip()
    return out


def orphans_of(equivalent, mutants, texts):
    """The entries for the files at hand that match no mutant: a key that a
    change of the code left behind."""
    keys = {mu.key for mu in mutants}
    return [k for k in equivalent if k.split(": ", 1)[0] in texts and k not in keys]


# --- running ------------------------------------------------------------------

running = set()
running_lock = threading.Lock()
stopping = threading.Event()


def run(cmd, log, cwd=None, env=None, deadline=None):
    """Runs cmd with its output appended to log; its exit status, or None
    when the deadline passed (the whole process group is stopped then)."""
    with open(log, "ab") as out:
        out.write(("$ %s\n" % " ".join(cmd)).encode())
        out.flush()
        with running_lock:
            if stopping.is_set():
                return None
            p = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
            running.add(p)
        try:
            left = None if deadline is None else max(1.0, deadline - time.monotonic())
            return p.wait(timeout=left)
        except subprocess.TimeoutExpired:
            stop(p)
            return None
        finally:
            with running_lock:
                running.discard(p)


def stop(p):
    # the tests' runners clean up on TERM; KILL for what is left
    try:
        os.killpg(p.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()


def tree_files():
    """The project's files as they are on disk, without builds or git."""
    try:
        out = subprocess.run(["git", "-C", ROOT, "ls-files", "-co", "--exclude-standard"], capture_output=True,
                             text=True, check=True).stdout.split("\n")
        files = [f for f in out if f and os.path.isfile(os.path.join(ROOT, f))]
        if files:
            return files
    except (OSError, subprocess.CalledProcessError):
        pass
    files = []
    for d, subs, names in os.walk(ROOT):
        rel = os.path.relpath(d, ROOT)
        subs[:] = [s for s in subs if not (rel == "." and (s.startswith("build") or s == ".git"))]
        files += [os.path.normpath(os.path.join(rel, x)) for x in names]
    return files


def sync_tree(dest):
    """dest holds the project's files as they are now; only changed files
    are written, so that a build there rebuilds only what they touch."""
    for f in tree_files():
        src, dst = os.path.join(ROOT, f), os.path.join(dest, f)
        with open(src, "rb") as a:
            data = a.read()
        if os.path.exists(dst):
            with open(dst, "rb") as b:
                if b.read() == data:
                    continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        with open(dst, "wb") as b:
            b.write(data)
        shutil.copymode(src, dst)


def first_failed(log):
    """The first test that ctest saw fail, in the order they ended."""
    pat = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) .*(\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|Not Run)")
    with open(log, errors="replace") as f:
        for line in f:
            m = pat.search(line)
            if m:
                return m.group(1)
    return ""


class Slot:
    """A copy of the tree with its builds, where one mutant at a time lives."""

    def __init__(self, work, k, args):
        self.dir = os.path.join(work, "slot-%d" % k)
        self.tree = os.path.join(self.dir, "tree")
        self.build = os.path.join(self.dir, "build")
        self.asan = os.path.join(self.dir, "build-asan")
        self.i686 = os.path.join(self.dir, "build-i686")
        self.args = args
        self.asan_ready = False
        self.i686_ready = False
        self.log = None  # the mutant's, while it runs

    def configure(self, build, log, extra):
        if os.path.exists(os.path.join(build, "CMakeCache.txt")):
            return True
        os.makedirs(build, exist_ok=True)
        # warnings are not faults: an unused function after a deleted call must still build
        return run(["cmake", "-S", self.tree, "-B", build, "-DWANPROBE_WERROR=OFF"] + extra, log) == 0

    def prepare(self, log):
        os.makedirs(self.tree, exist_ok=True)
        sync_tree(self.tree)
        return self.configure(self.build, log, ["-DCMAKE_BUILD_TYPE=MinSizeRel"]) and self.make(self.build, log)

    def make(self, build, log, deadline=None):
        return run(["cmake", "--build", build, "-j", str(self.args.build_jobs)], log, deadline=deadline) == 0

    def ctest(self, build, log, deadline, extra=(), env=None):
        cmd = ["ctest", "-j", str(self.args.test_jobs), "--no-tests=error", "--stop-on-failure",
               "--output-on-failure"] + list(extra)
        if self.args.tests:
            cmd += ["-R", self.args.tests]
        return run(cmd, log, cwd=build, env=env, deadline=deadline)


class Retry:
    """A second try of a survivor: where its tests run, how, and what must be
    built first."""

    def __init__(self, name, build, extra, env, ready):
        self.name, self.build, self.extra, self.env, self.ready = name, build, extra, env, ready


def retries(slot, args):
    """The sanitizer build, the valgrind wrapper and the i386 probe, each
    built for the mutant when its turn comes (the log is the mutant's)."""
    extra = [] if args.tests else ["-R", r"^e2e\."]
    log = slot.log

    def asan():
        if not slot.asan_ready:
            slot.asan_ready = slot.configure(slot.asan, log, ["-DCMAKE_BUILD_TYPE=Debug", "-DWANPROBE_SANITIZE=ON"])
        return slot.asan_ready and slot.make(slot.asan, log, time.monotonic() + args.timeout)

    def i686():
        if not shutil.which("i686-linux-gnu-g++"):
            return False
        if not slot.i686_ready:
            toolchain = os.path.join(slot.tree, "cmake", "toolchain-i686-linux-gnu.cmake")
            slot.i686_ready = slot.configure(slot.i686, log, ["-DCMAKE_TOOLCHAIN_FILE=" + toolchain,
                                                              "-DCMAKE_BUILD_TYPE=MinSizeRel",
                                                              "-DWANPROBE_ROUTER_LIBS=SOURCES"])
        return slot.i686_ready and slot.make(slot.i686, log, time.monotonic() + args.timeout)

    i686_env = dict(os.environ, WANPROBE_E2E_PROBE=os.path.join(slot.i686, "wanprobe"),
                    WANPROBE_E2E_DRIVER=os.path.join(slot.i686, "sim", "libwanprobe-fakedrv.so"))
    return [Retry("sanitizer", slot.asan, (), None, asan),
            Retry("valgrind", slot.build, extra, dict(os.environ, WANPROBE_E2E_WRAPPER=VALGRIND), lambda: True),
            Retry("i386", slot.build, extra, i686_env, i686)]


def try_mutant(slot, mu, text, args, work):
    log = os.path.join(work, "logs", "%d.log" % mu.number)
    if os.path.exists(log):
        os.unlink(log)
    slot.log = log
    target = os.path.join(slot.tree, mu.path)
    t0 = time.monotonic()
    deadline = t0 + args.timeout
    later = lambda: time.monotonic() + args.timeout  # each retry has its own limit
    with open(target, "w", encoding="utf-8") as f:
        f.write(mu.apply(text))
    try:
        if not slot.make(slot.build, log, deadline):
            if time.monotonic() >= deadline:
                mu.result, mu.by = "killed", "time limit (%d s)" % args.timeout
            else:
                mu.result = "no-build"
            return
        rc = slot.ctest(slot.build, log, deadline)
        if rc is None:
            mu.result, mu.by = "killed", "time limit (%d s)" % args.timeout
            return
        if rc != 0:
            mu.result, mu.by = "killed", first_failed(log) or "ctest failed (%d)" % rc
            return
        if args.no_retry:
            mu.result = "survived"
            return
        # what only the sanitizers, valgrind and a 32-bit probe can see
        for step in retries(slot, args):
            if not step.ready():
                continue
            rc = slot.ctest(step.build, log, later(), step.extra, step.env)
            if rc != 0:
                mu.result = "killed"
                mu.by = "%s step: %s" % (step.name, first_failed(log) or ("time limit" if rc is None else
                                                                            "ctest failed"))
                return
        mu.result = "survived"
    finally:
        with open(target, "w", encoding="utf-8") as f:
            f.write(text)
        mu.seconds = time.monotonic() - t0


def parse_args():
    ap = argparse.ArgumentParser(prog="mutate", description=__doc__)
    ap.add_argument("files", nargs="*", help="source files, relative to the project (default: src/)")
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 3),
                    help="mutants at once (default: cores / 3)")
    ap.add_argument("--only", action="append", default=[], metavar="N|KEY",
                    help="only this mutant, by its number in --list or its key (repeatable)")
    ap.add_argument("--list", action="store_true", help="list the mutants and stop")
    ap.add_argument("--timeout", type=int, default=0, help="time limit of each build and test run of a mutant, "
                    "in s (default: 3 x the unchanged run, at least 300)")
    ap.add_argument("--tests", default="", metavar="REGEX", help="only these of the host step's tests (ctest -R)")
    ap.add_argument("--equivalent", default=DEFAULT_EQUIVALENT, metavar="FILE",
                    help="survivors accepted as equivalent (default: tests/mutate/mutants-equivalent.txt)")
    ap.add_argument("--work", default=os.path.join(ROOT, "build-mutate"), metavar="DIR",
                    help="the copies, builds and logs (default: build-mutate)")
    ap.add_argument("--no-retry", action="store_true", help="survivors are not run again under the sanitizers, "
                    "valgrind and as a 32-bit probe")
    return ap.parse_args()


def collect(args):
    """The files, their texts and their mutants, numbered; None for a file
    that is not the project's."""
    files = args.files or sorted(os.path.join("src", f) for f in os.listdir(os.path.join(ROOT, "src"))
                                 if f.endswith((".cpp", ".h", ".c")))
    texts, mutants = {}, []
    for f in files:
        rel = os.path.relpath(os.path.abspath(f), ROOT) if os.path.exists(f) else f
        full = os.path.join(ROOT, rel)
        if rel.startswith("..") or not os.path.isfile(full):
            print("mutate: no such source file in the project: %s" % f, file=sys.stderr)
            return None
        with open(full, encoding="utf-8") as fh:
            texts[rel] = fh.read()
        mutants += mutants_of(rel, texts[rel])
    for i, mu in enumerate(mutants, 1):
        mu.number = i
    return files, texts, mutants


def chosen(mutants, only):
    """The mutants --only names, by number or key; None when one is none."""
    out = []
    for o in only:
        hit = [mu for mu in mutants if str(mu.number) == o or mu.key == o]
        if not hit:
            print("mutate: no mutant %s (see --list)" % o, file=sys.stderr)
            return None
        out += hit
    return out


def stop_on_signals():
    """SIGTERM and SIGINT stop every command of every slot."""

    def interrupted(signum, frame):
        stopping.set()
        with running_lock:
            for p in list(running):
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)


def prepare(slots, work):
    """Each slot's copy built, and the unchanged tree's tests passing: the
    time of that run, or None."""
    ok = [False] * len(slots)

    def prep(k):
        ok[k] = slots[k].prepare(os.path.join(work, "logs", "slot-%d.log" % (k + 1)))

    threads = [threading.Thread(target=prep, args=(k,)) for k in range(len(slots))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if not all(ok):
        print("mutate: the unchanged tree does not build (see %s/logs/slot-*.log)" % work, file=sys.stderr)
        return None
    # the tests must pass on the unchanged code, or every mutant is killed
    base_log = os.path.join(work, "logs", "unchanged.log")
    if os.path.exists(base_log):
        os.unlink(base_log)
    t0 = time.monotonic()
    rc = slots[0].ctest(slots[0].build, base_log, None)
    if rc != 0:
        print("mutate: the tests fail on the unchanged code (%s): see %s" % (first_failed(base_log), base_log),
              file=sys.stderr)
        return None
    return time.monotonic() - t0


def run_all(slots, mutants, texts, equivalent, args, work):
    """Every mutant tried, on the slots at once; False when stopped."""
    queue = list(mutants)
    lock = threading.Lock()
    done = [0]

    def worker(slot):
        while not stopping.is_set():
            with lock:
                if not queue:
                    return
                mu = queue.pop(0)
            try_mutant(slot, mu, texts[mu.path], args, work)
            if stopping.is_set():
                return
            with lock:
                done[0] += 1
                tag = {"killed": "killed", "survived": "SURVIVED", "no-build": "no build"}[mu.result]
                if mu.result == "survived" and mu.key in equivalent:
                    tag = "equivalent"
                print("[%d/%d] %-10s #%d %s:%d %s%s (%.0f s)" % (done[0], len(mutants), tag, mu.number, mu.path,
                                                                  mu.line, mu.what, (" by " + mu.by) if mu.by else "",
                                                                  mu.seconds), flush=True)

    threads = [threading.Thread(target=worker, args=(s,)) for s in slots]
    try:
        for t in threads:
            t.start()
        for t in threads:
            while t.is_alive():
                t.join(0.5)
    except KeyboardInterrupt:
        # each worker puts its file back as its command ends
        for t in threads:
            t.join()
        return False
    return True


def report(mutants, texts, equivalent, orphans, args, work, seconds):
    """The report, on standard output and in report.txt; the exit status."""
    killed = [mu for mu in mutants if mu.result == "killed"]
    survived = [mu for mu in mutants if mu.result == "survived"]
    nobuild = [mu for mu in mutants if mu.result == "no-build"]
    unlisted = [mu for mu in survived if mu.key not in equivalent]
    lines = ["", "== report"]
    for mu in killed:
        lines.append("killed     #%d %s:%d %s -- by %s" % (mu.number, mu.path, mu.line, mu.what, mu.by))
    for mu in nobuild:
        lines.append("no build   #%d %s:%d %s (not counted)" % (mu.number, mu.path, mu.line, mu.what))
    for mu in survived:
        why = equivalent.get(mu.key)
        lines.append("%s #%d %s:%d %s" % ("equivalent" if why is not None else "SURVIVED  ", mu.number, mu.path,
                                          mu.line, mu.what))
        if why:
            lines.append("    why: " + why)
        lines.append("    key: " + mu.key)
        lines += ["    " + l for l in diff_of(mu, texts[mu.path]).rstrip("\n").split("\n")]
    for k in orphans:
        lines.append("listed as equivalent, but no mutant has this key: %s" % k)
    for mu in killed:
        if mu.key in equivalent:
            lines.append("note: listed as equivalent, but killed by %s: %s" % (mu.by, mu.key))
    lines.append("")
    lines.append("killed %d, survived %d (%d listed as equivalent, %d not), did not build %d (not counted); %.0f s"
                 % (len(killed), len(survived), len(survived) - len(unlisted), len(unlisted), len(nobuild), seconds))
    if unlisted:
        lines.append("survivors not in %s: %s" % (os.path.relpath(args.equivalent, ROOT),
                                                  ", ".join("#%d" % mu.number for mu in unlisted)))
    lines.append("mutants: %d of %d killed" % (len(killed), len(killed) + len(survived)))
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(os.path.join(work, "report.txt"), "w", encoding="utf-8") as f:
        f.write(text)
    return 1 if unlisted or orphans else 0


def main():
    args = parse_args()
    found = collect(args)
    if found is None:
        return 2
    files, texts, mutants = found
    equivalent = read_equivalent(args.equivalent)
    orphans = orphans_of(equivalent, mutants, texts)
    for k in orphans:
        print("mutate: listed as equivalent, but no mutant has this key: %s" % k, file=sys.stderr)
    if args.list:
        for mu in mutants:
            print("%4d  %s" % (mu.number, mu.key))
        print("mutants: %d" % len(mutants))
        return 1 if orphans else 0
    if args.only:
        mutants = chosen(mutants, args.only)
        if mutants is None:
            return 2

    work = os.path.abspath(args.work)
    os.makedirs(os.path.join(work, "logs"), exist_ok=True)
    jobs = max(1, min(args.jobs, len(mutants)))
    cores = os.cpu_count() or 2
    args.build_jobs = max(2, cores // jobs)
    # most of the end-to-end rows wait on timers: twice the cores keeps them busy
    args.test_jobs = max(2, 2 * cores // jobs)
    slots = [Slot(work, k, args) for k in range(1, jobs + 1)]
    stop_on_signals()
    started = time.monotonic()
    print("mutate: %d mutants of %s, %d at a time; copies and logs in %s" % (len(mutants), " ".join(files), jobs,
                                                                                os.path.relpath(work, os.getcwd())))
    print("mutate: building %d cop%s of the tree ..." % (jobs, "y" if jobs == 1 else "ies"), flush=True)
    base = prepare(slots, work)
    if base is None:
        return 2
    if not args.timeout:
        args.timeout = max(300, int(3 * base))
    print("mutate: the unchanged tree passes its tests in %.0f s; time limit per mutant %d s" % (base, args.timeout),
          flush=True)
    if not run_all(slots, mutants, texts, equivalent, args, work):
        print("mutate: stopped", file=sys.stderr)
        return 130
    return report(mutants, texts, equivalent, orphans, args, work, time.monotonic() - started)


if __name__ == "__main__":
    sys.exit(main())
