#!/usr/bin/env bash
# A thousand hostile connections of each kind against the service (announcing
# 10 MB and sending nothing; sending 10 MB and never reading the reply; 64 KiB
# of headers), while a normal client keeps searching. Prints the service's
# peak and final resident memory and whether the targets are met (peak under
# 1 GiB, normal client always answered, under 150 MB once the load is gone).
#
#   bash bench/hostile_load.sh BUILD_DIR [CONNECTIONS_PER_KIND]
set -euo pipefail
if [[ $# -lt 1 ]]; then
    echo "usage: $0 BUILD_DIR [CONNECTIONS_PER_KIND]" >&2
    exit 2
fi
BUILD_DIR=$(cd "$1" && pwd)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
cd "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e"
exec python3 hostile_load.py "$BUILD_DIR/vistrel" "${2:-1000}"
