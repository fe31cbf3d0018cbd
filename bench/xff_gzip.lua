-- As xff.lua, and every request accepts gzip as browsers do.
local threads = 0
function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end

function init(args)
  sent = 0
  client = 0
end

function request()
  sent = sent + 1
  if sent % 100 == 0 then client = client + 1 end
  local addr = string.format("10.%d.%d.%d", tid, math.floor(client / 256) % 256, client % 256)
  return wrk.format(nil, nil, { ["X-Forwarded-For"] = addr, ["Accept-Encoding"] = "gzip, deflate, br" })
end
