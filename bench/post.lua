-- wrk script: every request posts the same JSON body on a connection of its
-- own ("Connection: close"), as the service's clients do. The body is read
-- from the file named by VISTREL_BENCH_BODY. done() prints one line for
-- bench/run.sh to parse.
local path = assert(os.getenv("VISTREL_BENCH_BODY"), "VISTREL_BENCH_BODY is not set")
local file = assert(io.open(path, "rb"))
local body = file:read("*a")
file:close()

wrk.method = "POST"
wrk.body = body
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "close"

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%.0f p50_us=%.0f p99_us=%.0f " ..
    "connect=%d read=%d write=%d timeout=%d status=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.timeout, e.status))
end
