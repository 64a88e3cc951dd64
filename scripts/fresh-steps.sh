#!/usr/bin/env bash
# What `make fresh-check` runs in its fresh Debian 12 roots, as root, in the
# clone of HEAD (scripts/fresh-check.sh makes both):
#
#   fresh-steps.sh build [MAKE ARGUMENTS]   the README's commands as a new user
#       types them: `make serve` and its walk-through, `make package` and
#       `make package-photos`, `make test`; the arguments (JOBS=...,
#       TEST_JOBS=...) go to every make
#   fresh-steps.sh packages   the two .debs in /root installed with apt on a
#       root that has nothing else, their units' services started and used
#       (with the photo in /srv)
#
# Prints how long each step took; ends at the first step that fails.
set -euo pipefail

cd "$(dirname "$0")/.."
clone=$(pwd)
log_dir=$(mktemp -d /tmp/fresh-steps.XXXXXX)
times=()

# Runs a step as the script runs every command: the first that fails ends
# the script (set -e holds in the step's functions because nothing tests
# their status), and the exit trap names the step.
current=""
step() {
  current=$1
  local started=$SECONDS
  shift
  echo "=== fresh-check: $current"
  "$@"
  times+=("$(printf '%-40s %5d s' "$current" $((SECONDS - started)))")
  echo "=== fresh-check: $current: $((SECONDS - started)) s"
  current=""
}
trap 'status=$?; if [ -n "$current" ]; then echo "=== fresh-check: $current FAILED (status $status)"; fi' EXIT

# `make serve` until it serves, the README's walk-through against it, then
# Enter, which stops it.
serve_and_walk_through() {
  local fifo=$log_dir/serve.stdin out=$log_dir/serve.out pid
  mkfifo "$fifo"
  make serve "$@" <"$fifo" >"$out" 2>&1 &
  pid=$!
  exec 3>"$fifo"
  local started=$SECONDS
  until grep -q '^Serving on port 5100' "$out"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$out"
      echo "make serve ended before it served"
      return 1
    fi
    sleep 1
  done
  echo "make serve: \"Serving on port 5100\" after $((SECONDS - started)) s"
  times+=("$(printf '%-40s %5d s' "make serve, to \"Serving on port\"" $((SECONDS - started)))")
  python3 scripts/check-walkthrough.py README.md 5100
  echo >&3
  exec 3>&-
  wait "$pid"
  tail -n 3 "$out"
}

# The tests that could not run here, and why (a module that could not run at
# all is also "Skipped" in ctest's list).
report_skips() {
  local skips
  skips=$(grep -ho "\.\.\. skipped ['\"].*" build*/Testing/Temporary/LastTest.log | sort | uniq -c || true)
  echo "tests skipped in the three passes: ${skips:-none}"
}

# The packages alone, then python3 for scripts/run-unit.py: a library that
# a package needs but does not depend on fails the first start.
install_packages() {
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends /root/vistrel_*.deb /root/vistrel-photos_*.deb >/dev/null
  dpkg-query -W vistrel vistrel-photos nodejs
  vistrel -h >/dev/null
  apt-get install -y -qq --no-install-recommends python3 >/dev/null
}

# The service as its unit starts it; the photos client as the photos unit's
# user, with its credential (the service's token) and the default address:
# a face enrolled and identified; then the photos page as its unit serves it.
use_packages() {
  local photo=/srv/Tom_Cruise_avp_2014_4.jpg
  local run_unit="python3 scripts/run-unit.py"
  local photos_unit=/lib/systemd/system/vistrel-photos.service
  $run_unit start /lib/systemd/system/vistrel.service --log "$log_dir/vistrel.log" --ready 'Serving on port'
  $run_unit exec "$photos_unit" -- vistrel-photos enrol --name tom "$photo"
  $run_unit exec "$photos_unit" -- vistrel-photos identify "$photo" | tee "$log_dir/identify.out"
  grep -q $'\ttom\t' "$log_dir/identify.out"
  $run_unit start "$photos_unit" --log "$log_dir/photos.log" --ready 'Serving the page'
  python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=60).read().decode())' \
    http://127.0.0.1:8080/api/status | tee "$log_dir/status.out"
  grep -q '"names":\["tom"\]' "$log_dir/status.out"
}

echo "fresh-check: $(. /etc/os-release && echo "$PRETTY_NAME"), $(nproc) cores, $(git -C "$clone" rev-parse --short HEAD)"
mode=$1
shift
case "$mode" in
  build)
    # The packages before the tests: a user who installs rather than tests
    # builds them on what `make serve` left.
    step "make serve and the README's walk-through" serve_and_walk_through "$@"
    step "make package" make package "$@"
    step "make package-photos" make package-photos "$@"
    step "make test" make test "$@"
    report_skips
    ;;
  packages)
    step "apt-get install of both .debs" install_packages
    step "both units' services, used" use_packages
    ;;
  *) echo "usage: $0 build [MAKE ARGUMENTS] | packages" >&2; exit 2 ;;
esac
printf '%s\n' "fresh-check: every $mode step passed:" "${times[@]}"
