-- POST /route with a body of its own per request: the thread's number and its counter.
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end

local counter = 0
request = function()
  counter = counter + 1
  local body = '{"id":"wrk-' .. tostring(tid) .. '-' .. counter .. '","delay_ms":0,"locations":[' ..
               '{"lat":52.517037,"lon":13.38886},{"lat":52.529407,"lon":13.397634}]}'
  return wrk.format("POST", "/route", {["Content-Type"] = "application/json"}, body)
end
