-- Like xff.lua (an X-Forwarded-For that changes every 100 requests, so the rate limiter
-- admits each request), for several runs against one daemon: the first script argument
-- moves the client addresses on (wrk ... -s batches.lua URL -- 3), so a run never reuses a
-- client an earlier run already used up. A "{from}" in the URL becomes a position that moves
-- 30 on at each request, below the second argument (default 990000), so batches differ as a
-- visitor's do.
local threads = 0
function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end

function init(args)
  sent = 0
  client = 0
  run = tonumber(args[1] or "0")
  limit = tonumber(args[2] or "990000")
end

function request()
  sent = sent + 1
  if sent % 100 == 0 then client = client + 1 end
  local addr = string.format("10.%d.%d.%d", run * 8 + tid, math.floor(client / 256) % 256,
    client % 256)
  local path = wrk.path:gsub("{from}", tostring((sent * 30) % limit))
  return wrk.format(nil, path, { ["X-Forwarded-For"] = addr })
end
