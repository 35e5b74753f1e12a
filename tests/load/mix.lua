-- mix.lua: the request mix of the load run. Paths in turn: the home page
-- without checks, an index query over all dates, the database tree of
-- location 1. Every response must be 200 and a whole page (its body ends
-- with the template foot's </html>); counts come out of done() as
-- "name value" lines for run.sh.
local paths = {
  "/QX/qxportal.exe?kv1=hp",
  "/QX/qxportal.exe?qryex=1&fs=-1&studate_min=1900-01-01&studate_max=2099-12-31",
  "/QX/qxportal.exe?dbex=1&db_1=on",
}
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  counter = 0
  responses = 0
  non2xx = 0
  torn = 0
end

function request()
  counter = counter + 1
  return wrk.format("GET", paths[(counter % #paths) + 1])
end

function response(status, headers, body)
  responses = responses + 1
  if status < 200 or status > 299 then
    non2xx = non2xx + 1
  end
  if not string.find(body, "</html>%s*$") then
    torn = torn + 1
  end
end

function done(summary, latency, requests)
  local r, n, t = 0, 0, 0
  for _, thread in ipairs(threads) do
    r = r + thread:get("responses")
    n = n + thread:get("non2xx")
    t = t + thread:get("torn")
  end
  local e = summary.errors
  io.write(string.format("requests %d\n", summary.requests))
  io.write(string.format("responses %d\n", r))
  io.write(string.format("non2xx %d\n", n))
  io.write(string.format("torn %d\n", t))
  io.write(string.format("socket_errors %d\n", e.connect + e.read + e.write + e.timeout))
  io.write(string.format("duration_s %.1f\n", summary.duration / 1e6))
  io.write(string.format("p50_ms %.1f\n", latency:percentile(50) / 1000))
  io.write(string.format("p99_ms %.1f\n", latency:percentile(99) / 1000))
  io.write(string.format("max_ms %.1f\n", latency.max / 1000))
end
