-- Gives every request an X-Forwarded-For that changes every 100 requests, so the rate
-- limiter admits each one while its table passes 100 clients, as with many real clients.
-- With the script argument "gzip" (wrk ... -s xff.lua URL -- gzip) every request also
-- accepts gzip, as browsers do.
local threads = 0
function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end

function init(args)
  sent = 0
  client = 0
  gzip = args[1] == "gzip"
end

function request()
  sent = sent + 1
  if sent % 100 == 0 then client = client + 1 end
  local addr = string.format("10.%d.%d.%d", tid, math.floor(client / 256) % 256, client % 256)
  local headers = { ["X-Forwarded-For"] = addr }
  if gzip then headers["Accept-Encoding"] = "gzip, deflate, br" end
  return wrk.format(nil, nil, headers)
end
