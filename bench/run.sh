#!/usr/bin/env bash
# Measures the service over HTTP against the floor (the HTTP library alone,
# bench/floor_server.cc) and against the same service written in Node.js
# (bench/node_service.js), then runs the in-process benchmarks.
#
#   bash bench/run.sh BUILD_DIR
#
# Environment: DURATION (seconds per measured run, 10), WARMUP (seconds of
# unmeasured load before each run, 2), ROUNDS (3), CONNECTIONS ("1 16 256
# 1000"), ENDPOINTS ("/search_embedding /get_embedding"), SERVICE_PORT (5181),
# FLOOR_PORT (5182), NODE_PORT (5183), BENCH_ARGS (extra arguments for handlers_bench),
# KEEP_WORKDIR=1 keeps the logs and raw results.
#
# Every run of the service is paired with a run of the floor and one of the
# Node.js service in the same round, at the same connection count, one right
# after the other (the order rotates between rounds), so the ratios hold up
# on a busy machine where absolute figures do not.
set -euo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
BUILD_DIR=$(cd "$1" && pwd)
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(dirname "$BENCH_DIR")

DURATION=${DURATION:-10}
WARMUP=${WARMUP:-2}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-"1 16 256 1000"}
ENDPOINTS=${ENDPOINTS:-"/search_embedding /get_embedding"}
SERVICE_PORT=${SERVICE_PORT:-5181}
FLOOR_PORT=${FLOOR_PORT:-5182}
NODE_PORT=${NODE_PORT:-5183}
BENCH_ARGS=${BENCH_ARGS:-}
DESCRIPTORS=$SOURCE_DIR/tests/data/face-descriptors.json

SERVICE_BIN=$BUILD_DIR/vistrel
FLOOR_BIN=$BUILD_DIR/bench/floor_server
HANDLERS_BIN=$BUILD_DIR/bench/handlers_bench
for bin in "$SERVICE_BIN" "$FLOOR_BIN" "$HANDLERS_BIN"; do
    [[ -x $bin ]] || { echo "missing $bin: build with -DVISTREL_BENCH=ON" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }
command -v node >/dev/null || { echo "node is needed for the Node.js yardstick" >&2; exit 1; }

# 1000 client connections and 1000 connection threads need the descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (( $(ulimit -n) < 4096 )); then
    echo "warning: ulimit -n is $(ulimit -n); 1000 connections may fail for want of descriptors" >&2
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-bench.XXXXXX")
SERVICE_PID=
FLOOR_PID=
NODE_PID=
cleanup() {
    # Closing a server's standard input ends it.
    exec 3>&- 4>&- 5>&-
    for pid in $SERVICE_PID $FLOOR_PID $NODE_PID; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill "$pid" 2>/dev/null || true
    done
    if [[ ${KEEP_WORKDIR:-0} == 1 ]]; then
        echo "raw results and logs kept in $WORK"
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT

wait_for_port() {  # PORT PID
    for _ in $(seq 100); do
        kill -0 "$2" 2>/dev/null || { echo "server on port $1 exited" >&2; return 1; }
        if python3 - "$1" <<'EOF' 2>/dev/null; then return 0; fi
import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
EOF
        sleep 0.1
    done
    echo "server on port $1 never listened" >&2
    return 1
}

cpu_ticks() {  # PID -> utime + stime in clock ticks
    local stat
    stat=$(<"/proc/$1/stat")
    stat=${stat##*) }  # past the command name, which may hold spaces
    read -r -a fields <<<"$stat"
    echo $(( fields[11] + fields[12] ))
}

peak_rss_kb() {  # PID
    awk '/^VmHWM:/ {print $2}' "/proc/$1/status"
}

# Handlers write "Error: " to standard error for every error reply.
failed_replies() {  # LOG_PREFIX
    grep -c '^Error: ' "$1.err" || true
}

# The HTTP library logs an ERROR line for each connection that closes before
# sending a whole request. wrk leaves each of its connections this way when a
# run ends, so up to one per connection is expected; more would mean requests
# the server rejected.
aborted_requests() {  # LOG_PREFIX
    grep -c ' ERROR \[' "$1.out" || true
}

echo "== starting the service (port $SERVICE_PORT) and the Node.js one (port $NODE_PORT)," \
    "and filling them"
mkfifo "$WORK/service.in" "$WORK/floor.in" "$WORK/node.in"
(cd "$WORK" && exec "$SERVICE_BIN" -s -p "$SERVICE_PORT" <service.in >service.out 2>service.err) &
SERVICE_PID=$!
exec 3>"$WORK/service.in"
wait_for_port "$SERVICE_PORT" "$SERVICE_PID"
(cd "$WORK" && exec node "$BENCH_DIR/node_service.js" -s -p "$NODE_PORT" <node.in >node.out \
    2>node.err 3>&-) &
NODE_PID=$!
exec 5>"$WORK/node.in"
wait_for_port "$NODE_PORT" "$NODE_PID"

# 23 real descriptors, then random vectors until the store holds 51 entries
# (the placeholder is entry 0, copied into the Node.js service); /reindex;
# then the request bodies and a check of the replies, which the Node.js
# service must give byte for byte.
python3 - "$SERVICE_PORT" "$NODE_PORT" "$DESCRIPTORS" "$WORK" <<'EOF'
import json, random, struct, sys, urllib.request

service_port, node_port, descriptors, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
FULL, PROBE = 51, 7

def post(path, value, port=service_port):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(value).encode())
    with urllib.request.urlopen(request, timeout=10) as reply:
        return reply.read()

def as_float32(values):
    # What a client sends: float32 values printed in full as doubles.
    return [struct.unpack("f", struct.pack("f", v))[0] for v in values]

faces = json.load(open(descriptors))
rows = [(as_float32(f["descriptor"]), f["person"] or "unknown") for f in faces][:FULL - 1]
rng = random.Random(6)
while len(rows) < FULL - 1:
    rows.append((as_float32([rng.random() for _ in range(128)]), f"random_{len(rows)}"))
for vector, tag in rows:
    post("/save_embedding", {"embedding": vector, "meta": tag})
post("/reindex", {})

search_body = json.dumps({"embedding": rows[PROBE - 1][0]})
get_body = json.dumps({"index": PROBE})
open(f"{work}/search_embedding.body", "w").write(search_body)
open(f"{work}/get_embedding.body", "w").write(get_body)

search = post("/search_embedding", json.loads(search_body))
got = post("/get_embedding", json.loads(get_body))
found = json.loads(search)
assert found["index"] == PROBE, f"search found {search!r}"
assert json.loads(got)["meta"] == rows[PROBE - 1][1], f"get answered {got!r}"
assert json.loads(post("/get_embedding", {"index": FULL - 1}))["meta"] == rows[-1][1], "store not full"
assert "error" in json.loads(post("/get_embedding", {"index": FULL})), "store holds more than 51"

placeholder = json.loads(post("/get_embedding", {"index": 0}))
post("/save_embedding", {"embedding": placeholder["embedding"], "meta": ""}, node_port)
for vector, tag in rows:
    post("/save_embedding", {"embedding": vector, "meta": tag}, node_port)
post("/reindex", {}, node_port)
for index in range(FULL):
    body = {"index": index}
    assert post("/get_embedding", body, node_port) == post("/get_embedding", body), \
        f"Node.js answers /get_embedding {index} otherwise"
assert post("/search_embedding", json.loads(search_body), node_port) == search, \
    "Node.js answers the search otherwise"
open(f"{work}/search_embedding.reply_bytes", "w").write(str(len(search)))
open(f"{work}/get_embedding.reply_bytes", "w").write(str(len(got)))
print(f"   51 entries; search body {len(search_body)} B, reply {len(search)} B; "
      f"get body {len(get_body)} B, reply {len(got)} B")
EOF
# The floor answers each endpoint's path with a body of that endpoint's reply
# size, and any other path with one of the search reply's size.
FLOOR_REPLIES=()
for endpoint in /search_embedding /get_embedding; do
    FLOOR_REPLIES+=(-r "$endpoint=$(<"$WORK/${endpoint#/}.reply_bytes")")
done
echo "== starting the floor (port $FLOOR_PORT), replying as many bytes as the service:" \
    "$(printf '%s ' "${FLOOR_REPLIES[@]}" | sed 's/-r //g')"
(cd "$WORK" && exec "$FLOOR_BIN" -p "$FLOOR_PORT" -b "$(<"$WORK/search_embedding.reply_bytes")" \
    "${FLOOR_REPLIES[@]}" <floor.in >floor.out 2>floor.err 3>&- 5>&-) &
FLOOR_PID=$!
exec 4>"$WORK/floor.in"
wait_for_port "$FLOOR_PORT" "$FLOOR_PID"

RESULTS=$WORK/results.tsv
printf 'endpoint\tconns\tround\tserver\trequests\tduration_us\tp50_us\tp99_us\tconnect\tread\twrite\ttimeout\tstatus\tcpu_s\tfailed\taborted\tpeak_rss_kb\n' >"$RESULTS"

run_one() {  # SERVER ENDPOINT CONNS ROUND
    local server=$1 endpoint=$2 conns=$3 round=$4 port pid log threads
    case $server in
        service) port=$SERVICE_PORT pid=$SERVICE_PID log=$WORK/service ;;
        floor) port=$FLOOR_PORT pid=$FLOOR_PID log=$WORK/floor ;;
        node) port=$NODE_PORT pid=$NODE_PID log=$WORK/node ;;
    esac
    threads=$(( conns < 2 ? 1 : 2 ))  # wrk needs a connection per thread
    local url="http://127.0.0.1:$port$endpoint"
    export VISTREL_BENCH_BODY=$WORK/${endpoint#/}.body
    if (( WARMUP > 0 )); then
        wrk -t"$threads" -c"$conns" -d"${WARMUP}s" -s "$BENCH_DIR/post.lua" "$url" >/dev/null
    fi
    sleep 1  # the warm-up's last connection threads finish
    local ticks_before failed_before aborted_before output ticks_after
    ticks_before=$(cpu_ticks "$pid")
    failed_before=$(failed_replies "$log")
    aborted_before=$(aborted_requests "$log")
    output=$(wrk -t"$threads" -c"$conns" -d"${DURATION}s" -s "$BENCH_DIR/post.lua" "$url")
    ticks_after=$(cpu_ticks "$pid")
    sleep 1  # the run's last connection threads finish and log
    local line
    line=$(grep '^RESULT ' <<<"$output") || { echo "$output" >&2; return 1; }
    declare -A r
    for kv in ${line#RESULT }; do r[${kv%%=*}]=${kv#*=}; done
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
        "$endpoint" "$conns" "$round" "$server" "${r[requests]}" "${r[duration_us]}" \
        "${r[p50_us]}" "${r[p99_us]}" "${r[connect]}" "${r[read]}" "${r[write]}" \
        "${r[timeout]}" "${r[status]}" \
        "$(awk -v t=$((ticks_after - ticks_before)) -v hz="$(getconf CLK_TCK)" 'BEGIN {print t / hz}')" \
        "$(( $(failed_replies "$log") - failed_before ))" \
        "$(( $(aborted_requests "$log") - aborted_before ))" "$(peak_rss_kb "$pid")" >>"$RESULTS"
    printf '   round %s %-17s %4s conns %-7s %8.0f req/s\n' "$round" "$endpoint" "$conns" "$server" \
        "$(awk -v n="${r[requests]}" -v us="${r[duration_us]}" 'BEGIN {print n / (us / 1e6)}')"
}

total=$(( ROUNDS * $(wc -w <<<"$ENDPOINTS") * $(wc -w <<<"$CONNECTIONS") * 3 ))
echo "== $total runs of ${DURATION}s (+${WARMUP}s warm-up each)"
for round in $(seq "$ROUNDS"); do
    case $(( round % 3 )) in
        1) order="service floor node" ;;
        2) order="floor node service" ;;
        0) order="node service floor" ;;
    esac
    for endpoint in $ENDPOINTS; do
        for conns in $CONNECTIONS; do
            for server in $order; do run_one "$server" "$endpoint" "$conns" "$round"; done
        done
    done
done

# The report: `table` after the HTTP runs, `targets` after the in-process
# benchmarks, which give the figure for /reindex.
cat >"$WORK/report.py" <<'EOF'
import csv, json, statistics, sys

mode, results = sys.argv[1], sys.argv[2]
rows = list(csv.DictReader(open(results), delimiter="\t"))
for r in rows:
    r["rps"] = int(r["requests"]) / (float(r["duration_us"]) / 1e6)
    r["errors"] = sum(int(r[k]) for k in ("connect", "read", "write", "timeout", "status"))
    r["cpu_us"] = float(r["cpu_s"]) * 1e6 / max(int(r["requests"]), 1)
floor = {(r["endpoint"], r["conns"], r["round"]): r for r in rows if r["server"] == "floor"}
node = {(r["endpoint"], r["conns"], r["round"]): r for r in rows if r["server"] == "node"}

ratios, p50_ratios, node_ratios, errors_1000, rss = {}, {}, {}, {}, {}
for r in rows:
    f = floor.get((r["endpoint"], r["conns"], r["round"]))
    n = node.get((r["endpoint"], r["conns"], r["round"]))
    key = (r["endpoint"], r["conns"])
    r["ratio"] = r["node_ratio"] = ""
    if r["server"] == "service" and f:
        ratios.setdefault(key, []).append(r["rps"] / f["rps"])
        p50_ratios.setdefault(key, []).append(float(r["p50_us"]) / float(f["p50_us"]))
        r["ratio"] = f"{r['rps'] / f['rps']:.2f}"
    if r["server"] == "service" and n:
        node_ratios.setdefault(key, []).append(r["rps"] / n["rps"])
        r["node_ratio"] = f"{r['rps'] / n['rps']:.2f}"
    if r["conns"] == "1000":
        # Aborted connections beyond one per client connection were requests
        # the server turned away.
        excess = max(0, int(r["aborted"]) - int(r["conns"]))
        errors_1000[r["server"]] = (errors_1000.get(r["server"], 0) + r["errors"] +
                                    int(r["failed"]) + excess)
    rss[r["server"]] = max(rss.get(r["server"], 0), int(r["peak_rss_kb"]))

if mode == "table":
    print("== over HTTP, service vs floor and vs Node.js in the same round")
    print("   errors: connect/read/write/timeout/non-2xx (wrk); failed: error replies;")
    print("   aborted: connections closed without a request (wrk leaves its open ones so at the end)")
    header = (f"{'endpoint':<17} {'conns':>5} {'rnd':>3} {'server':<7} {'req/s':>8} {'p50 ms':>7} "
              f"{'p99 ms':>8} {'errors':>14} {'failed':>6} {'aborted':>7} {'CPU us/req':>10} "
              f"{'/floor':>6} {'/node':>6}")
    print(header)
    print("-" * len(header))
    for r in rows:
        errs = "/".join(r[k] for k in ("connect", "read", "write", "timeout", "status"))
        print(f"{r['endpoint']:<17} {r['conns']:>5} {r['round']:>3} {r['server']:<7} "
              f"{r['rps']:>8.0f} {float(r['p50_us']) / 1000:>7.2f} {float(r['p99_us']) / 1000:>8.2f} "
              f"{errs:>14} {r['failed']:>6} {r['aborted']:>7} {r['cpu_us']:>10.0f} {r['ratio']:>6} "
              f"{r['node_ratio']:>6}")
    print()
    print("== medians over the rounds: service / floor (req/s, p50), service / Node.js (req/s)")
    print(f"{'endpoint':<17} {'conns':>5} {'req/s':>6} {'p50':>6} {'/node':>6}")
    for (endpoint, conns), values in ratios.items():
        versus_node = node_ratios.get((endpoint, conns))
        print(f"{endpoint:<17} {conns:>5} {statistics.median(values):>6.2f} "
              f"{statistics.median(p50_ratios[(endpoint, conns)]):>6.2f} "
              f"{statistics.median(versus_node) if versus_node else float('nan'):>6.2f}")
    sys.exit(0)

targets = []
for (endpoint, conns), values in ratios.items():
    if conns in ("16", "256"):
        m = statistics.median(values)
        targets.append((f"{endpoint} req/s at {conns} conns >= 0.85 x floor", m >= 0.85, f"{m:.2f}"))
    if conns == "1":
        m = statistics.median(p50_ratios[(endpoint, conns)])
        targets.append((f"{endpoint} p50 at 1 conn <= 1.5 x floor", m <= 1.5, f"{m:.2f}"))
for (endpoint, conns), values in node_ratios.items():
    if conns in ("1", "16", "256"):
        m = statistics.median(values)
        targets.append((f"{endpoint} req/s at {conns} conns >= 1.1 x Node.js", m >= 1.1, f"{m:.2f}"))
if "service" in errors_1000:
    targets.append(("zero errors and failed replies at 1000 conns", errors_1000["service"] == 0,
                    f"{errors_1000['service']} (floor: {errors_1000.get('floor', 0)})"))
if "service" in rss:
    targets.append(("service peak RSS < 100 MB", rss["service"] < 100 * 1024,
                    f"{rss['service'] / 1024:.1f} MB (floor: {rss.get('floor', 0) / 1024:.1f} MB, "
                    f"Node.js: {rss.get('node', 0) / 1024:.1f} MB)"))
benchmarks = json.load(open(sys.argv[3]))["benchmarks"]
def median_ns(run_name):
    b = next(b for b in benchmarks
             if b["run_name"].split("/repeats:")[0] == run_name
             and b.get("aggregate_name") == "median")
    return b["real_time"] * {"ns": 1.0, "us": 1e3, "ms": 1e6}[b["time_unit"]]
for name, what in (("BM_ParseSearchBody", "parse of the search body"),
                   ("BM_BatchSave", "50-embedding batch save, parse included")):
    try:
        before, after = median_ns(f"{name}/nlohmann"), median_ns(f"{name}/parse_request_body")
        targets.append((f"{what} >= 5 x faster", before >= 5 * after,
                        f"{before / after:.1f}x ({before / 1e3:.1f} -> {after / 1e3:.1f} us)"))
    except StopIteration:
        targets.append((f"{what} >= 5 x faster", None, f"{name} did not run"))
try:
    fresh = next(b for b in benchmarks
                 if b["run_name"].startswith("BM_ReindexFreshThread/")
                 and b.get("aggregate_name") == "median")
    unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[fresh["time_unit"]]
    real_ms = fresh["real_time"] * unit
    targets.append(("/reindex on a new thread <= 0.5 ms (median)", real_ms <= 0.5,
                    f"{real_ms:.3f} ms"))
    # An OpenMP team shows as CPU time spent by threads other than the one
    # that calls reindex: starting and joining a thread alone costs some tens
    # of microseconds, a team of two several hundred.
    others_ms = fresh["other_threads_cpu"] * 1e3
    targets.append(("no other core busy during it (other threads <= 0.1 ms CPU)",
                    others_ms <= 0.1, f"{others_ms:.3f} ms CPU"))
    idle = fresh["idle_cpu_share"]
    targets.append(("no core left spinning after it (< 5% of a core)", idle < 0.05,
                    f"{idle * 100:.1f}% of a core"))
except (OSError, KeyError, ValueError, StopIteration):
    targets.append(("/reindex on a new thread <= 0.5 ms", None,
                    "BM_ReindexFreshThread did not run"))

print("== targets (medians of the ratios)")
for name, met, value in targets:
    verdict = "NO DATA" if met is None else "MET    " if met else "NOT MET"
    print(f"{verdict}  {name:<58} {value}")
EOF

echo
python3 "$WORK/report.py" table "$RESULTS"

echo
echo "== in-process benchmarks"
# Repetitions run interleaved, so that the before and after of a comparison
# share whatever load the machine has at the time.
# shellcheck disable=SC2086
"$HANDLERS_BIN" --benchmark_enable_random_interleaving=true \
    --benchmark_out="$WORK/handlers.json" --benchmark_out_format=json $BENCH_ARGS

echo
python3 "$WORK/report.py" targets "$RESULTS" "$WORK/handlers.json"
