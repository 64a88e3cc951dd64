#!/usr/bin/env bash
# clang-tidy over our sources with the checks in .clang-tidy.
# Usage: scripts/lint.sh BUILD_DIR   (configured with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
# Exits non-zero when any check reports a finding.
set -euo pipefail

build_dir=${1:?usage: scripts/lint.sh BUILD_DIR}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
build_dir=$(cd "$build_dir" && pwd)

if [ ! -f "$build_dir/compile_commands.json" ]; then
  echo "lint: $build_dir/compile_commands.json is missing;" \
       "configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON" >&2
  exit 2
fi

tidy=""
for candidate in clang-tidy-14 clang-tidy; do
  if command -v "$candidate" >/dev/null; then tidy=$candidate; break; fi
done
if [ -z "$tidy" ]; then
  echo "lint: clang-tidy is not installed (apt-get install clang-tidy-14)" >&2
  exit 2
fi

cd "$root"
# Every source under src/ that the build compiles (and so has flags for).
mapfile -t sources < <(python3 - "$build_dir/compile_commands.json" "$root/src/" <<'PY'
import json, os, sys
entries, prefix = json.load(open(sys.argv[1])), sys.argv[2]
files = {os.path.realpath(os.path.join(e["directory"], e["file"])) for e in entries}
sys.stdout.write("".join(f + "\n" for f in sorted(files) if f.startswith(prefix)))
PY
)
if [ ${#sources[@]} -eq 0 ]; then
  echo "lint: the compile database names no sources under src/" >&2
  exit 2
fi

# One clang-tidy per file, two at a time; xargs exits non-zero if any of them does.
status=0
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "${LINT_JOBS:-2}" "$tidy" -p "$build_dir" --quiet || status=$?
if [ "$status" -ne 0 ]; then
  echo "lint: clang-tidy reported findings" >&2
  exit 1
fi
echo "lint: ${#sources[@]} files clean"
