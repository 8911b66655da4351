#!/usr/bin/env python3
"""Names the tests of the last CTest run that were skipped, each with the reason it gave.

  scripts/skipped-tests.py BUILD_DIR CTEST_OUTPUT

CTEST_OUTPUT is what ctest printed (its closing list names the skipped tests); the reason
is the first line of the test's own output that speaks of skipping, taken from CTest's
Testing/Temporary/LastTest.log. Prints nothing when no test was skipped.
"""
import pathlib
import re
import sys


def skipped_names(ctest_output):
    return re.findall(r"^\s+\d+ - (\S+) \(Skipped\)\s*$", ctest_output, re.MULTILINE)


def outputs(log):
    """Test name -> its output, from LastTest.log."""
    found = {}
    for m in re.finditer(
        r"^\d+/\d+ Test: (\S+)\n.*?^Output:\n-+\n(.*?)^<end of output>$", log, re.MULTILINE | re.DOTALL
    ):
        found[m.group(1)] = m.group(2)
    return found


def reason(output):
    lines = [line.strip() for line in output.splitlines()]
    for i, line in enumerate(lines):
        # GoogleTest: "file.cpp:12: Skipped", then the message on the next line.
        if re.search(r":\d+: Skipped$", line):
            return next((rest for rest in lines[i + 1 :] if rest), "no reason given")
        if re.search(r"skip", line, re.IGNORECASE) and not line.startswith("["):
            return line
    return "no reason given"


def main():
    build, ctest_output = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    names = skipped_names(ctest_output.read_text(errors="replace"))
    if not names:
        return 0
    log_file = build / "Testing" / "Temporary" / "LastTest.log"
    log = outputs(log_file.read_text(errors="replace")) if log_file.exists() else {}
    print(f"\n{len(names)} test{'s' if len(names) > 1 else ''} skipped:")
    for name in names:
        print(f"  {name}: {reason(log.get(name, ''))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
