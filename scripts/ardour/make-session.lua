-- Makes an Ardour session on the dummy backend: a stereo track, 120 bpm in 4/4, and the given
-- LV2 plug-in first on the master bus ("none" for none).
--   ardour7-lua make-session.lua DIR NAME URI
-- Ardour finds LV2 bundles in ~/.lv2 and the system's directories, not through LV2_PATH.
local dir, name, uri = arg[1], arg[2], arg[3]
AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:set_device_name("Silence")
assert(create_session(dir, name, 48000), "cannot create the session in " .. dir)
Session:new_audio_track(2, 2, nil, 1, "Stereo", -1, ARDOUR.TrackMode.Normal, true)
local map = Temporal.TempoMap.fetch_writable()
map:set_tempo(Temporal.Tempo(120, 120, 4), Temporal.timepos_t(0))
map:set_meter(Temporal.Meter(4, 4), Temporal.timepos_t(0))
Temporal.TempoMap.update(map)
if uri ~= "none" then
  local plugin = ARDOUR.LuaAPI.new_plugin(Session, uri, ARDOUR.PluginType.LV2, "")
  assert(not plugin:isnil(), "Ardour does not know the plug-in " .. uri)
  assert(Session:master_out():add_processor_by_index(plugin, 0, nil, true),
         "the master bus refused the plug-in")
end
Session:save_state("", false, false, false, false, false)
close_session()
