-- GET one of 1,024 names of the same file in turn, so that no open-file cache keeps it open.
-- The file is named by the environment: ROTATE_PREFIX (e.g. /static/rot/app-) and ROTATE_SUFFIX.
local prefix = os.getenv("ROTATE_PREFIX")
local suffix = os.getenv("ROTATE_SUFFIX") or ""
local counter = 0

request = function()
  counter = counter + 1
  return wrk.format("GET", prefix .. (counter % 1024) .. suffix)
end
