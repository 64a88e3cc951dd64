#!/usr/bin/env bash
# clang-tidy over our sources with the checks in .clang-tidy, through LLVM's
# run-clang-tidy (one process per file, in parallel).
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

runner=""
for candidate in run-clang-tidy-14 run-clang-tidy; do
  if command -v "$candidate" >/dev/null; then runner=$candidate; break; fi
done
if [ -z "$runner" ]; then
  echo "lint: run-clang-tidy is not installed (apt-get install clang-tidy-14)" >&2
  exit 2
fi
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)

cd "$root"
# The files argument is a regular expression over the compile database's
# entries: every source under src/ that the build compiles.
if ! "$runner" -clang-tidy-binary "$tidy" -p "$build_dir" -j "${LINT_JOBS:-2}" -quiet \
    "^$root/src/" > "$build_dir/lint.log" 2>&1; then
  grep -v '^[0-9]* warnings\? generated\.$' "$build_dir/lint.log" >&2 || true
  echo "lint: clang-tidy reported findings (all of it in $build_dir/lint.log)" >&2
  exit 1
fi
echo "lint: clean"
