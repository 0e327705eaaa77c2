"""The closing table of scripts/check: every suite it ran with its counts, and
the reason of each skipped test.

    summary.py SUITE=RESULT ...

RESULT is a JUnit XML file (CTest's or pytest's), or a libFuzzer log for a
fuzz target, whose count is the inputs it ran. A suite whose file is missing
did not finish and counts as failed."""

import re
import sys
import xml.etree.ElementTree as ET


def junit_counts(path):
    """(passed, failed, [(test, reason)] skipped) of a JUnit file."""
    root = ET.parse(path).getroot()
    passed, failed, skipped = 0, 0, []
    for case in root.iter("testcase"):
        name = case.get("name", "?")
        if case.get("classname") and case.get("classname") not in name:
            name = case.get("classname").rsplit(".", 1)[-1] + "::" + name
        skip = case.find("skipped")
        if skip is not None or case.get("status") in ("notrun", "disabled"):
            skipped.append((name, skip_reason(case, skip)))
        elif case.find("failure") is not None or case.find("error") is not None or case.get("status") == "fail":
            failed += 1
        else:
            passed += 1
    return passed, failed, skipped


def skip_reason(case, skip):
    # pytest puts the reason in the message; a test GoogleTest skipped says it
    # in its output, on the line after "Skipped".
    message = (skip.get("message") or "") if skip is not None else ""
    out = case.findtext("system-out") or ""
    lines = out.splitlines()
    for i, line in enumerate(lines[:-1]):
        if line.rstrip().endswith("Skipped"):
            return lines[i + 1].strip()
    message = re.sub(r"^Skipped: ", "", message)
    return message or "no reason given"


def fuzz_inputs(path):
    with open(path, errors="replace") as f:
        found = re.findall(r"stat::number_of_executed_units:\s*(\d+)", f.read())
    return int(found[-1]) if found else None


def main(args):
    rows, skips = [], []
    total = [0, 0, 0]
    for arg in args:
        suite, _, path = arg.partition("=")
        try:
            if path.endswith(".log"):
                inputs = fuzz_inputs(path)
                if inputs is None:
                    raise OSError("no final stats")
                rows.append((suite, f"{inputs:,} inputs", "", "", ""))
                continue
            passed, failed, skipped = junit_counts(path)
        except (OSError, ET.ParseError):
            rows.append((suite, "", "did not finish", "", ""))
            total[1] += 1
            continue
        rows.append((suite, str(passed), str(failed), str(len(skipped)), ""))
        total[0] += passed
        total[1] += failed
        total[2] += len(skipped)
        skips += [(suite, name, reason) for name, reason in skipped]

    header = ("suite", "passed", "failed", "skipped")
    widths = [max(len(header[i]), *(len(r[i]) for r in rows)) for i in range(4)]
    line = lambda cells: "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))
    print(line(header))
    for r in rows:
        print(line(r[:4]))
    if skips:
        print("skipped:")
        for suite, name, reason in skips:
            print(f"  {suite}: {name}: {reason}")
    print(f"total: {total[0]} passed, {total[1]} failed, {total[2]} skipped")
    return 1 if total[1] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
