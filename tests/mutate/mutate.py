# SPDX-License-Identifier: ISC
"""Mutation tester: small mechanical faults put into the probe's sources one
at a time, each built and run against the host step's tests. A fault the tests do
not notice is a gap, unless it is listed as equivalent with its reason."""

import argparse
import fcntl
import json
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
        self.held = None  # the lock that keeps other tests out of the copy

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
    # what CTest runs, one test each (the work folder's state.json has the rest)
    ap.add_argument("--prepare-slot", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--unchanged", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--one", type=int, help=argparse.SUPPRESS)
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


STATE_KEYS = ("files", "tests", "timeout", "equivalent", "no_retry", "build_jobs", "test_jobs", "work", "slots")


def save_state(args, work):
    with open(os.path.join(work, "state.json"), "w", encoding="utf-8") as f:
        json.dump({k: getattr(args, k) for k in STATE_KEYS}, f)


def load_state(args):
    """A CTest test's settings: the run's, from its work folder."""
    with open(os.path.join(os.path.abspath(args.work), "state.json"), encoding="utf-8") as f:
        for k, v in json.load(f).items():
            setattr(args, k, v)


def my_slot(work, args):
    """A copy of the tree no other test holds, held until this test ends.
    CTest runs as many tests at once as there are copies, so one is free."""
    while True:
        for k in range(1, args.slots + 1):
            held = open(os.path.join(work, "slot-%d.lock" % k), "w", encoding="utf-8")
            try:
                fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                held.close()
                continue
            slot = Slot(work, k, args)
            slot.held = held
            return slot
        time.sleep(0.1)  # the test before is still ending


def ctest_file(work, slots, mutants, args):
    """Every slot's preparation, the unchanged run, then each mutant, as
    CTest tests, run as many at once as there are slots."""
    me = [sys.executable, os.path.abspath(__file__), "--work", work]
    quote = lambda words: " ".join('"%s"' % w.replace("\\", "/").replace('"', '\\"') for w in words)
    lines = []
    for k in range(1, slots + 1):
        lines.append("add_test(prepare-%d %s --prepare-slot %d)" % (k, quote(me), k))
        lines.append("set_tests_properties(prepare-%d PROPERTIES FIXTURES_SETUP slots)" % k)
    lines.append("add_test(unchanged %s --unchanged)" % quote(me))
    lines.append("set_tests_properties(unchanged PROPERTIES FIXTURES_SETUP unchanged FIXTURES_REQUIRED slots)")
    for mu in mutants:
        lines.append("add_test(mutant-%d %s --one %d)" % (mu.number, quote(me), mu.number))
        lines.append("set_tests_properties(mutant-%d PROPERTIES FIXTURES_REQUIRED unchanged)" % mu.number)
    folder = os.path.join(work, "ctest")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "CTestTestfile.cmake"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return folder


def prepare_slot(args, work):
    """A CTest test: one slot's copy built."""
    slot = Slot(work, args.prepare_slot, args)
    ok = slot.prepare(os.path.join(work, "logs", "slot-%d.log" % args.prepare_slot))
    if not ok:
        print("mutate: the unchanged tree does not build (see %s/logs/slot-%d.log)" % (work, args.prepare_slot))
    return 0 if ok else 1


def unchanged_run(args, work):
    """A CTest test: the tests pass on the unchanged code, or every mutant
    would be killed; their time sets the limit per mutant."""
    log = os.path.join(work, "logs", "unchanged.log")
    if os.path.exists(log):
        os.unlink(log)
    slot = my_slot(work, args)
    t0 = time.monotonic()
    rc = slot.ctest(slot.build, log, None)
    if rc != 0:
        print("mutate: the tests fail on the unchanged code (%s): see %s" % (first_failed(log), log))
        return 1
    with open(os.path.join(work, "unchanged.txt"), "w", encoding="utf-8") as f:
        f.write("%.1f\n" % (time.monotonic() - t0))
    return 0


def one_mutant(args, work):
    """A CTest test: one mutant tried in the slot CTest gave; its result in
    results/N.json."""
    found = collect(args)
    if found is None:
        return 2
    _, texts, mutants = found
    mu = [m for m in mutants if m.number == args.one][0]
    if not args.timeout:
        with open(os.path.join(work, "unchanged.txt"), encoding="utf-8") as f:
            args.timeout = max(300, int(3 * float(f.read())))
    stop_on_signals()
    try_mutant(my_slot(work, args), mu, texts[mu.path], args, work)
    os.makedirs(os.path.join(work, "results"), exist_ok=True)
    with open(os.path.join(work, "results", "%d.json" % mu.number), "w", encoding="utf-8") as f:
        json.dump({"result": mu.result, "by": mu.by, "seconds": mu.seconds}, f)
    print("%-10s #%d %s:%d %s%s (%.0f s)" % (mu.result, mu.number, mu.path, mu.line, mu.what,
                                             (" by " + mu.by) if mu.by else "", mu.seconds))
    return 0


def run_all(slots, mutants, args, work):
    """Every mutant tried by CTest, one a slot at once; False when stopped
    or when the unchanged tree fails."""
    results = os.path.join(work, "results")
    shutil.rmtree(results, ignore_errors=True)
    for f in ("unchanged.txt",):
        if os.path.exists(os.path.join(work, f)):
            os.unlink(os.path.join(work, f))
    folder = ctest_file(work, slots, mutants, args)
    rc = subprocess.call(["ctest", "-j", str(slots), "--output-on-failure"], cwd=folder)
    if not os.path.exists(os.path.join(work, "unchanged.txt")):
        return False
    for mu in mutants:
        path = os.path.join(results, "%d.json" % mu.number)
        if not os.path.exists(path):
            return False
        with open(path, encoding="utf-8") as f:
            r = json.load(f)
        mu.result, mu.by, mu.seconds = r["result"], r["by"], r["seconds"]
    return rc in (0, 8)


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
    if args.prepare_slot or args.unchanged or args.one:
        load_state(args)
        work = os.path.abspath(args.work)
        if args.prepare_slot:
            return prepare_slot(args, work)
        return unchanged_run(args, work) if args.unchanged else one_mutant(args, work)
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
    args.work = work
    args.slots = jobs
    save_state(args, work)
    started = time.monotonic()
    print("mutate: %d mutants of %s, %d at a time, by CTest; copies and logs in %s"
          % (len(mutants), " ".join(files), jobs, os.path.relpath(work, os.getcwd())), flush=True)
    if not run_all(jobs, mutants, args, work):
        print("mutate: stopped, or the unchanged tree fails (see %s/logs)" % os.path.relpath(work, os.getcwd()),
              file=sys.stderr)
        return 2
    return report(mutants, texts, equivalent, orphans, args, work, time.monotonic() - started)


if __name__ == "__main__":
    sys.exit(main())
