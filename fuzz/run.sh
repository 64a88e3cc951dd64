#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for
# FUZZ_SECONDS, starting from the checked-in corpus plus every past crash
# kept under fuzz/regressions/<target>/, with fuzz/<target>.dict as its
# dictionary when there is one. Any crash, leak or sanitizer report
# fails the run; the input that caused it is left in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-60}"
# Absolute: the dispatcher target changes into a sandbox directory.
build="$(pwd)/build-fuzz"

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVISTREL_FUZZ=ON -DVISTREL_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target dispatch_fuzzer file_pair_fuzzer request_body_fuzzer \
  request_head_fuzzer

# Huge allocations are refused by fuzz/bounded_new.cc with std::bad_alloc.
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1"
export LSAN_OPTIONS="suppressions=$(pwd)/fuzz/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
for target in dispatch_fuzzer file_pair_fuzzer request_body_fuzzer request_head_fuzzer; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  seeds="$(pwd)/fuzz/corpus/${target%_fuzzer}"
  regressions="$(pwd)/fuzz/regressions/${target%_fuzzer}"
  dictionary="$(pwd)/fuzz/${target%_fuzzer}.dict"
  dictionary_option=()
  [ -f "$dictionary" ] && dictionary_option=(-dict="$dictionary")
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    echo "== $target: replaying $regressions"
    "$build/fuzz/$target" -rss_limit_mb=3072 "$regressions"/* >/dev/null 2>"$findings/replay.log" \
      || { tail -40 "$findings/replay.log"; status=1; continue; }
  fi
  echo "== $target: fuzzing for ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=3072 -timeout=10 \
      -close_fd_mask=3 -artifact_prefix="$findings/" "${dictionary_option[@]}" \
      "$corpus" "$seeds" >"$findings/run.log" 2>&1; then
    tail -60 "$findings/run.log"
    status=1
  else
    grep -E "^(#[0-9]+ *DONE|Done)" "$findings/run.log" | tail -1 || true
    tail -1 "$findings/run.log"
  fi
done
exit $status
