# SPDX-License-Identifier: ISC
"""Every command shown in README.md and docs/*.md, run as written.

Each fenced block carries a mark on the line before it:
  <!-- run -->                 run, in order, from the project's folder
  <!-- run: needs TOOL... -->  run where the tools are there, else skipped
  <!-- sdk-recipe -->          run last, where an earlier block set CROSS and STAGING
  <!-- sdk-line -->            run by tests/toolchain/sdk_line.sh
  <!-- not run: WHY -->        a command that cannot run here, with the reason
  <!-- text: WHAT -->          no command: output, or a file's text
A block without a mark fails the check. The blocks of one file run in one
bash, stopping at the first that fails; the logs go to build/doc-commands/.
"""
import os
import re
import shutil
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MARK = re.compile(r"^<!-- (run(?:: needs (?P<needs>[^>]+?))?|sdk-recipe|sdk-line|not run: (?P<why>.+?)|text: .+?) -->$")


def blocks(path):
    """(line number, mark, needs, text) of each fenced block; a problem as a string."""
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        if not lines[i].startswith("```"):
            i += 1
            continue
        start = i
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        i += 1
        m = MARK.match(lines[start - 1]) if start > 0 else None
        if m is None:
            yield "%s:%d: a block without a mark (run, not run: why, text: what)" % (path, start + 1)
            continue
        mark = m.group(1).split(":")[0]
        yield (start + 1, mark, (m.group("needs") or "").split(), "\n".join(body))


def script_of(path):
    """The bash script that runs the file's blocks, and what it skipped."""
    parts, recipe, skipped, problems = [], [], [], []
    for b in blocks(path):
        if isinstance(b, str):
            problems.append(b)
            continue
        line, mark, needs, text = b
        missing = [t for t in needs if shutil.which(t) is None]
        if mark == "run" and missing:
            skipped.append("%s:%d: needs %s" % (path, line, " ".join(missing)))
        elif mark == "run":
            parts.append("echo '== %s:%d'\n%s" % (path, line, text))
        elif mark == "sdk-recipe":
            recipe.append("if [ -n \"${CROSS:-}\" ]; then\necho '== %s:%d'\n%s\nfi" % (path, line, text))
    return "set -eu\n" + "\n".join(parts + recipe) + "\n", skipped, problems


def main():
    files = [os.path.join("README.md")] + sorted(
        os.path.join("docs", f) for f in os.listdir(os.path.join(TOP, "docs")) if f.endswith(".md"))
    logs = os.path.join(TOP, "build", "doc-commands")
    os.makedirs(logs, exist_ok=True)
    failed = 0
    for f in files:
        log = os.path.join(logs, os.path.basename(f) + ".log")
        script, skipped, problems = script_of(f)
        for p in problems:
            print("   " + p)
            failed += 1
        for s in skipped:
            print("   skipped " + s)
        with open(log, "w") as out:
            rc = subprocess.call(["bash", "-c", script], cwd=TOP, stdout=out, stderr=subprocess.STDOUT)
        print("   %s: %s" % (f, "every command ran" if rc == 0 else "FAILED (exit status %d), see %s" % (rc, log)))
        failed += rc != 0
    return 1 if failed else 0


if __name__ == "__main__":
    os.chdir(TOP)
    sys.exit(main())
