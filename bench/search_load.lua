-- wrk script for bench/large_store.py: posts the searches of
-- VISTREL_BENCH_BODIES (one body a line) in turn, each on a connection of its
-- own, and counts every reply that is not one of the verified replies of
-- VISTREL_BENCH_REPLIES (one a line). done() prints one line for the bench.
local function lines(path)
  local found = {}
  for line in io.lines(path) do found[#found + 1] = line end
  return found
end

local bodies = lines(assert(os.getenv("VISTREL_BENCH_BODIES"), "VISTREL_BENCH_BODIES is not set"))
local verified = {}
for _, reply in ipairs(lines(assert(os.getenv("VISTREL_BENCH_REPLIES"), "VISTREL_BENCH_REPLIES is not set"))) do
  verified[reply] = true
end

local threads = {}
local started = 0

function setup(thread)
  thread:set("first", started)
  started = started + 1
  threads[#threads + 1] = thread
end

local next_body
-- A global, so that done() can read it from each thread.
unverified = 0

function init(args)
  -- Each thread starts at a different query.
  next_body = first * 7
end

function request()
  next_body = next_body % #bodies + 1
  return wrk.format("POST", nil, {["Connection"] = "close"}, bodies[next_body])
end

function response(status, headers, body)
  if status ~= 200 or not verified[body] then unverified = unverified + 1 end
end

function done(summary, latency, requests)
  local wrong = 0
  for _, thread in ipairs(threads) do wrong = wrong + thread:get("unverified") end
  io.write(string.format("RESULT requests=%d duration_us=%.0f wrong=%d errors=%d\n",
    summary.requests, summary.duration, wrong,
    summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.timeout + summary.errors.status))
end
