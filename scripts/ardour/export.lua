-- Loads a session on the dummy backend and exports its master mix from 0 to FRAMES as a float
-- WAV named NAME in OUT, with the "KALDRO float WAV" preset (kaldro-float.preset and .format in
-- $XDG_CONFIG_HOME/ardour7/export).
--   ardour7-lua export.lua DIR SESSION FRAMES OUT NAME
-- One export per process: a second one in the same process is not reliable.
local dir, session, frames, out, name = arg[1], arg[2], tonumber(arg[3]), arg[4], arg[5]
AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:set_device_name("Silence")
assert(load_session(dir, session), "cannot load the session " .. dir)
local export = Session:simple_export()
assert(export:set_preset("0c6f2e7e-8b1e-4a57-b2d4-1f3a9e6d5c20"), "no export preset")
export:set_name(name)
export:set_folder(out)
export:set_range(0, frames)
assert(export:check_outputs(), "the master bus has no outputs to export")
assert(export:run_export(), "the export failed")
close_session()
