#!/usr/bin/env bash
# Installs the Debian packages Vistrel needs. Idempotent and silent when
# everything is already there.
#
#   scripts/install-deps.sh serve   what building, serving and packaging the
#                                   service need
#   scripts/install-deps.sh test    that, plus what the tests, the fuzzers, the
#                                   benchmarks, the package check (strace and
#                                   systemd for the unit's sandbox and score),
#                                   the TLS example's test (stunnel4, openssl),
#                                   the metrics' checks (prometheus, with
#                                   promtool) and the photos client (chromium for its
#                                   page's test) add (the default)
#   scripts/install-deps.sh photos  Node.js and npm for the photos client alone
#   scripts/install-deps.sh fresh   what `make fresh-check` runs on the host:
#                                   mmdebstrap for the root, slirp4netns for
#                                   its own network
#
# Installs skip recommended packages, so every package a step runs is named
# here, even one that another package only recommends.
set -euo pipefail

set_name=${1:-test}
# libjpeg-dev: dlib's CMake package links libjpeg.so, which libdlib-dev does
# not pull in. zlib1g-dev: the journal's checksums (CRC-32). curl and python3:
# the README's walk-through against the service that `make serve` started.
# file: CPack finds the binaries whose libraries dpkg-shlibdeps turns into
# the package's Depends with it (`make package` builds on this set).
serve_packages=(
  build-essential cmake pkg-config file
  libfaiss-dev libdlib-dev libjpeg-dev nlohmann-json3-dev libcxxopts-dev libopenblas-dev libsimdjson-dev
  zlib1g-dev
  curl python3
)
# libomp-14-dev: OpenMP for clang's builds (the index's threads). llvm-14:
# llvm-symbolizer, without which the sanitizers' reports have no function
# names and ThreadSanitizer's suppressions (matched on them) match nothing.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev libomp-14-dev llvm-14 clang-format clang-tidy
  python3-yaml python3-numpy wrk time lintian man-db
  chromium
  imagemagick libheif-examples libimage-exiftool-perl
  strace systemd
  stunnel4 openssl
  prometheus
)

# The photos client runs on Node.js; a machine may already have one from
# elsewhere (with npm inside), which Debian's packages would conflict with.
node_packages=()
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  node_packages=(nodejs npm)
fi

case "$set_name" in
  serve) packages=("${serve_packages[@]}") ;;
  test) packages=("${serve_packages[@]}" "${test_packages[@]}" "${node_packages[@]}") ;;
  photos) packages=("${node_packages[@]}") ;;
  fresh) packages=(mmdebstrap slirp4netns) ;;
  *) echo "usage: $0 [serve|test|photos|fresh]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
