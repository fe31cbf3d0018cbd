-- Gives every request an X-Forwarded-For that changes every 100 requests, so the rate
-- limiter admits each one while its table passes 100 clients, as with many real clients.
-- Script arguments (wrk ... -s xff.lua URL -- ARGS):
--   gzip         every request also accepts gzip, as browsers do;
--   run=N        moves the client addresses on, for several runs against one daemon, so a
--                run never reuses a client an earlier run already used up;
--   positions=N  a "{from}" in the URL becomes a position that moves 30 on at each request,
--                below N (default 990000), so batches differ as a visitor's do.
local threads = 0
function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end

function init(args)
  sent = 0
  client = 0
  gzip = false
  run = 0
  positions = 990000
  for _, arg in ipairs(args) do
    if arg == "gzip" then gzip = true end
    local name, value = arg:match("^(%w+)=(%d+)$")
    if name == "run" then run = tonumber(value) end
    if name == "positions" then positions = tonumber(value) end
  end
end

function request()
  sent = sent + 1
  if sent % 100 == 0 then client = client + 1 end
  local addr = string.format("10.%d.%d.%d", run * 8 + tid, math.floor(client / 256) % 256,
    client % 256)
  local headers = { ["X-Forwarded-For"] = addr }
  if gzip then headers["Accept-Encoding"] = "gzip, deflate, br" end
  local path = wrk.path:gsub("{from}", tostring((sent * 30) % positions))
  return wrk.format(nil, path, headers)
end
