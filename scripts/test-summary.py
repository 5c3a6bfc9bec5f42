#!/usr/bin/python3
"""The end of scripts/test.sh: one line per stage (tests passed, failed,
skipped), then every test that failed. Exits 1 when any stage failed.

    test-summary.py RESULTS_DIR STAGE...

RESULTS_DIR holds, per stage, the output of each ctest run (STAGE.*.log) with
its exit status (STAGE.*.status), and markers for a build that failed
(STAGE.build-failed), ThreadSanitizer reports (STAGE.race-reports) or
processes the tests left running (STAGE.left-running).
"""
import pathlib
import re
import sys

# "  3/40 Test #12: Suite.Name ......   Passed    0.02 sec", or "***Failed",
# "***Timeout", "***Exception: SegFault", "***Skipped", "***Not Run" ...
# Names may hold spaces (" # GetParam() = ...").
RESULT = re.compile(r"^\s*(?:\d+/\d+ )?Test\s+#\d+: (.+?)[ .]*(Passed|\*\*\*.*?)\s+[\d.]+ sec\s*$")


def outcome(status):
    if status == "Passed":
        return "passed"
    if "Skipped" in status or "Not Run (Disabled)" in status:
        return "skipped"
    return "failed"


def read_stage(results, stage):
    """Per test, its outcomes in order (a test run in two ctest runs of the
    stage counts by its last); and the stage's other faults."""
    runs = {}
    faults = []
    if (results / f"{stage}.build-failed").exists():
        faults.append("the build failed")
    if (results / f"{stage}.race-reports").exists():
        faults.append("ThreadSanitizer reported races")
    left = results / f"{stage}.left-running"
    if left.exists():
        count = len(left.read_text().splitlines())
        faults.append(f"the tests left {count} processes running ({left})")
    logs = sorted(results.glob(f"{stage}.*.log"))
    if not logs and not faults:
        faults.append("no tests ran")
    for log in logs:
        seen = 0
        for line in log.read_text(errors="replace").splitlines():
            match = RESULT.match(line)
            if match:
                seen += 1
                runs.setdefault(match.group(1), []).append(outcome(match.group(2)))
        status_file = log.with_suffix(".status")
        status = status_file.read_text().strip() if status_file.exists() else "?"
        if status != "0" and not any(r[-1] == "failed" for r in runs.values()):
            faults.append(f"ctest ended with status {status}" + ("" if seen else " before running any test"))
    return runs, faults


def main():
    results = pathlib.Path(sys.argv[1])
    stages = sys.argv[2:]
    lines, failed = [], []
    any_failed = False
    for stage in stages:
        runs, faults = read_stage(results, stage)
        counts = {"passed": 0, "failed": 0, "skipped": 0}
        for name, outcomes in sorted(runs.items()):
            final = outcomes[-1]
            if final == "failed":
                failed.append(f"  {stage}: {name}")
            counts[final] += 1
        line = f"{stage}: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped"
        if faults:
            line += "; " + "; ".join(faults)
        if counts["failed"] or faults:
            any_failed = True
            line += "  FAILED"
        lines.append(line)

    print("\n==== test summary ====")
    for line in lines:
        print(line)
    if failed:
        print("failed:")
        print("\n".join(failed))
    return 1 if any_failed else 0


if __name__ == "__main__":
    sys.exit(main())
