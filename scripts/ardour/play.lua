-- Loads a session on the dummy backend, waits until the file GO exists (a listener is ready),
-- plays it from the start for SECONDS in real time and stops; closes the session once GO is
-- gone again (the listener has finished).
--   ardour7-lua play.lua DIR SESSION SECONDS GO
local dir, session, seconds, go = arg[1], arg[2], tonumber(arg[3]), arg[4]
AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:set_device_name("Silence")
assert(load_session(dir, session), "cannot load the session " .. dir)
local function exists(path)
  local file = io.open(path, "r")
  if file then file:close() end
  return file ~= nil
end
local function await(wanted, what)
  local waited = 0
  while exists(go) ~= wanted do
    assert(waited < 120, what)
    ARDOUR.LuaAPI.usleep(100000)
    waited = waited + 0.1
  end
end
await(true, "nobody said go")
-- A session loads with its playhead at the start: a locate now could land after the roll began.
Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(math.floor(seconds * 1000000))
Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
await(false, "the listener never finished")
close_session()
