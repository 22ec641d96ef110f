-- wrk script of scripts/bench.sh: GETs of one path, each with a logged-in session of a pool.
--   wrk -t T -c C -s tests/bench/sessions.lua URL -- COOKIES PATH T
-- COOKIES is a file of session cookies, one a line (page-load --make-sessions), or "-" for
-- requests without a cookie (the bare engine). Each of the T threads takes its own share of
-- the pool and goes round it, one session per request: with a pool at least as large as the
-- connections, no two requests in flight carry the same session. wrk's scripts see no
-- connection, so the session goes with the request, not with a connection.
-- At the end prints one line, "wrk-result key=value ...", for the harness to read.

local thread_count = 0

function setup(thread)
   thread:set("id", thread_count)
   thread_count = thread_count + 1
end

local requests = {}
local at = 0

function init(args)
   local file, path, threads = args[1], args[2], tonumber(args[3])
   if not file or not path or not threads then
      error("sessions.lua needs: COOKIES PATH THREADS")
   end
   if file == "-" then
      requests[1] = wrk.format("GET", path)
      return
   end
   local n = 0
   for line in io.lines(file) do
      if line ~= "" then
         if n % threads == id then
            requests[#requests + 1] = wrk.format("GET", path, { ["Cookie"] = "KORVELSID=" .. line })
         end
         n = n + 1
      end
   end
   if #requests == 0 then
      error("no session for thread " .. id .. " in " .. file .. " (" .. n .. " in all)")
   end
end

function request()
   at = at % #requests + 1
   return requests[at]
end

function done(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      "wrk-result requests=%d duration_us=%d bytes=%d connect=%d read=%d write=%d status=%d timeout=%d " ..
      "p50_us=%d p99_us=%d\n",
      summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write, e.status, e.timeout,
      latency:percentile(50), latency:percentile(99)))
end
