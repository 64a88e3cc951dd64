#!/usr/bin/env bash
# What `make fresh-check` runs in its fresh Debian 12 root, as root, in the
# clone (scripts/fresh-check.sh makes both): the README's commands as a new
# user types them, then both packages installed and their units' services
# used. Arguments are handed to every make (JOBS=..., TEST_JOBS=...).
# Prints how long each step took; ends at the first step that fails.
set -euo pipefail

cd "$(dirname "$0")/.."
clone=$(pwd)
log_dir=$(mktemp -d /tmp/fresh-steps.XXXXXX)
times=()

step() {
  local name=$1 started=$SECONDS
  shift
  echo "=== fresh-check: $name"
  if ! "$@"; then
    echo "=== fresh-check: $name FAILED after $((SECONDS - started)) s"
    exit 1
  fi
  times+=("$(printf '%-40s %5d s' "$name" $((SECONDS - started)))")
  echo "=== fresh-check: $name: $((SECONDS - started)) s"
}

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

install_packages() {
  apt-get install -y -qq --no-install-recommends ./build/vistrel_*.deb ./build/vistrel-photos_*.deb >/dev/null
  dpkg-query -W vistrel vistrel-photos nodejs
}

# The service as its unit starts it; the photos client with the photos unit's
# user and credential (the service's token): enrol and identify a face with
# the default address, then the photos page as its unit serves it.
use_packages() {
  local photo=/usr/share/doc/libdlib19.1/examples/faces/Tom_Cruise_avp_2014_4.jpg
  local run_unit="python3 scripts/run-unit.py"
  $run_unit start /lib/systemd/system/vistrel.service --log "$log_dir/vistrel.log" --ready 'Serving on port'
  $run_unit exec /lib/systemd/system/vistrel-photos.service -- vistrel-photos enrol --name tom "$photo"
  $run_unit exec /lib/systemd/system/vistrel-photos.service -- vistrel-photos identify "$photo" | tee "$log_dir/identify.out"
  grep -q ' tom ' "$log_dir/identify.out"
  $run_unit start /lib/systemd/system/vistrel-photos.service --log "$log_dir/photos.log" --ready 'Serving the page'
  curl -sS --max-time 60 http://127.0.0.1:8080/api/status | tee "$log_dir/status.out"
  echo
  grep -q '"entries":2' "$log_dir/status.out"
}

echo "fresh-check: $(. /etc/os-release && echo "$PRETTY_NAME"), $(nproc) cores, $(git -C "$clone" rev-parse --short HEAD)"
step "make serve and the README's walk-through" serve_and_walk_through "$@"
step "make test" make test "$@"
step "make package" make package "$@"
step "make package-photos" make package-photos "$@"
step "apt-get install of both .debs" install_packages
step "both units' services, used" use_packages
printf '%s\n' "fresh-check: every step passed:" "${times[@]}"
