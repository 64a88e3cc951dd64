#!/usr/bin/env python3
"""Runs the README's walk-through with curl against a service that serves an
empty store (`make serve` on a fresh checkout) and compares each answer with
the one the README gives in the comment after it, "[...]" standing for any
list. Usage: check-walkthrough.py README.md PORT"""

import re
import subprocess
import sys

SEPARATOR = "\x1e"


def walkthrough(readme):
    """[(command, the answer the README shows or None)] of the first sh block
    after the walk-through's heading."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## A walk-through with curl"):]
    block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    steps = []
    for line in block.splitlines():
        answer = re.match(r"#\s*(\{.*\})\s*$", line.strip())
        if answer:
            steps[-1] = (steps[-1][0], answer.group(1))
            continue
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        command, shown = re.match(r"(.*?)(?:\s+#\s*(.*))?$", line).groups()
        shown = shown if shown and shown.startswith("{") else None
        steps.append((command.strip(), shown))
    return steps


def main(readme, port):
    steps = walkthrough(readme)
    script = "set -e\n" + "".join(
        "%s\nprintf '\\n%s\\n'\n" % (command.replace("localhost:5100", "localhost:%s" % port),
                                     SEPARATOR)
        for command, _ in steps)
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=120)
    outputs = done.stdout.split("\n%s\n" % SEPARATOR)
    failures = []
    if done.returncode != 0:
        failures.append("the walk-through ended with status %d: %s" % (done.returncode, done.stderr))
    for (command, shown), output in zip(steps, outputs):
        if shown is None:
            continue
        pattern = re.escape(shown).replace(re.escape("[...]"), r"\[[^\]]*\]")
        if not re.fullmatch(pattern, output.strip()):
            failures.append("%s\n  README: %s\n  answer: %s" % (command, shown, output.strip()[:300]))
    checked = sum(1 for _, shown in steps if shown is not None)
    if failures or checked == 0:
        print("walk-through: %d of %d answers differ from the README's:\n%s"
              % (len(failures), checked, "\n".join(failures)), file=sys.stderr)
        return 1
    print("walk-through: all %d answers as the README shows them" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
