#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""What a CTest run's JUnit file (ctest --output-junit) says, for the steps.

  junit_report.py step FILE STEP SKIPS   a step's own tests: the summary
      line, then, where some failed, the scenario rows that failed, the
      failing tests and the first reasons of the first three; each test
      skipped on purpose appended to SKIPS as TEST|WHY|STEP
  junit_report.py steps FILE             the steps: sh assignments of
      total, sum (their own seconds), failed, not_run and skipped
"""
import re
import shlex
import sys
import xml.etree.ElementTree as ET


def cases(path):
    """(name, status, seconds, output, skip message) for each test."""
    rows = []
    for tc in ET.parse(path).getroot().iter("testcase"):
        skipped = tc.find("skipped")
        out = tc.find("system-out")
        rows.append((tc.get("name", ""), tc.get("status", ""), float(tc.get("time", "0") or 0),
                     out.text or "" if out is not None else "",
                     skipped.get("message", "") if skipped is not None else ""))
    return rows


def kind(row):
    """As CTest counts: "pass", "fail", "notrun" (which fails), or "skipped"
    on purpose (which passes)."""
    status, message = row[1], row[4]
    if status == "notrun" and message.startswith("SKIP_"):
        return "skipped"
    return status if status in ("fail", "notrun") else "pass"


def skip_reason(output):
    """The line after gtest's "FILE:LINE: Skipped", else the step's own "skipped: " line."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") and i + 1 < len(lines):
            return lines[i + 1]
    for line in lines:
        if line.strip().startswith("skipped: "):
            return line.strip()
    return ""


def reasons(output):
    """A failure's first lines: each gtest failure with the values it shows."""
    shown, left = [], 0
    for line in output.splitlines():
        if len(shown) >= 24:
            break
        if line.startswith("[") or "FAILED TEST" in line:
            left = 0
            continue
        if line.endswith(": Failure"):
            left = 7
        if left > 0:
            shown.append(line)
            left -= 1
        elif re.search(r"Error|error:|FAIL|expected|got ", line):
            shown.append(line)
    return shown


def plain(name):
    """A parameterized test's name without gtest's note of its parameter."""
    return re.sub(r"  # GetParam.*", "", name)


def failures(failed):
    rows = sorted({line for _, _, _, out, _ in failed for line in out.splitlines()
                   if re.match(r"^[^ ]+\.scn:[0-9]+: expect ", line) and "disagree" not in line})
    if rows:
        print(f"   scenario rows that failed ({len(rows)}{', the first 10' if len(rows) > 10 else ''}):")
        for row in rows[:10]:
            print("     " + row[:200])
    print(f"   {len(failed)} failing{', the first 10' if len(failed) > 10 else ''}:")
    for name, *_ in failed[:10]:
        print("     " + plain(name))
    for name, status, _, out, _ in failed[:3]:
        print(f"   --- {plain(name)}: {status}")
        for line in reasons(out):
            print(("     " + line)[:200])


def step(path, name, skips_path):
    rows = cases(path)
    if not rows:
        print("   No tests were found")
        return
    failed = [r for r in rows if kind(r) in ("fail", "notrun")]
    skipped = [r for r in rows if kind(r) == "skipped"]
    passed = len(rows) - len(failed)
    summary = f"   {passed * 100 // len(rows)}% tests passed, {len(failed)} tests failed out of {len(rows)}"
    if skipped:
        summary += f", {len(skipped)} skipped on purpose (listed at the end)"
        with open(skips_path, "a", encoding="utf-8") as f:
            for test, _, _, out, _ in skipped:
                f.write(f"{plain(test)}|{skip_reason(out)}|{name}\n")
    print(summary)
    if failed:
        failures(failed)


def steps(path):
    rows = cases(path)
    print(f"total={len(rows)}")
    print(f"sum={int(sum(r[2] for r in rows))}")
    for var, which in (("failed", "fail"), ("not_run", "notrun"), ("skipped", "skipped")):
        print(f"{var}={shlex.quote(' '.join(r[0] for r in rows if kind(r) == which))}")


def main(argv):
    if len(argv) == 5 and argv[1] == "step":
        step(argv[2], argv[3], argv[4])
    elif len(argv) == 3 and argv[1] == "steps":
        steps(argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
