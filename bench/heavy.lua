-- The heavy clients of the burst row: back to back, the whole 2 MiB file, then a multipart range
-- answer (8 ranges of 128 KiB, 1 MiB in all) of it, in turn.
local ranges = "bytes=0-131071,262144-393215,524288-655359,786432-917503,"
  .. "1048576-1179647,1310720-1441791,1572864-1703935,1835008-1966079"
local counter = 0

request = function()
  counter = counter + 1
  if counter % 2 == 0 then
    return wrk.format("GET", "/static/mid.bin", { ["Range"] = ranges })
  end
  return wrk.format("GET", "/static/mid.bin")
end
