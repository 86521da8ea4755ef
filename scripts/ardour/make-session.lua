-- Makes an Ardour session on the dummy backend: a stereo track playing the two mono float WAVs
-- LEFT and RIGHT (FRAMES long, 48 kHz) from the start, 120 bpm in 4/4, and the given LV2
-- plug-in first on the master bus ("none" for none).
--   ardour7-lua make-session.lua DIR NAME URI LEFT RIGHT FRAMES
-- Ardour finds LV2 bundles in ~/.lv2 and the system's directories, not through LV2_PATH.
-- Headless Ardour cannot import a file, so the region is written into the saved session.
local dir, name, uri, left, right, frames = arg[1], arg[2], arg[3], arg[4], arg[5], tonumber(arg[6])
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

local function copy(from, to)
  local input = assert(io.open(from, "rb"), "cannot read " .. from)
  local output = assert(io.open(to, "wb"), "cannot write " .. to)
  output:write(input:read("a"))
  input:close()
  output:close()
end
local audio = dir .. "/interchange/" .. name .. "/audiofiles/"
copy(left, audio .. "in-L.wav")
copy(right, audio .. "in-R.wav")

local function replace(text, old, new)
  local at, to = text:find(old, 1, true)
  assert(at, "the session has no " .. old)
  return text:sub(1, at - 1) .. new .. text:sub(to + 1)
end
-- Ardour's time unit: 282240000 per second, 5880 per sample at 48 kHz.
local length = "a" .. string.format("%d", frames * 5880) .. "@a0"
local function region(id, whole)
  return '<Region name="in" muted="0" opaque="1" locked="0" video-locked="0" automatic="0"'
    .. ' whole-file="' .. whole .. '" import="0" external="0" sync-marked="0" left-of-split="0"'
    .. ' right-of-split="0" hidden="0" position-locked="0" valid-transients="0" start="a0"'
    .. ' length="' .. length .. '" sync-position="a0" ancestral-start="a0"'
    .. ' ancestral-length="a0@a0" stretch="1" shift="1" layering-index="0" envelope-active="0"'
    .. ' default-fade-in="0" default-fade-out="0" fade-in-active="0" fade-out-active="0"'
    .. ' scale-amplitude="1" id="' .. id .. '" type="audio" first-edit="nothing"'
    .. ' source-0="900001" source-1="900002" master-source-0="900001"'
    .. ' master-source-1="900002" channels="2"/>'
end
local path = dir .. "/" .. name .. ".ardour"
local file = assert(io.open(path, "rb"))
local text = file:read("a")
file:close()
text = replace(text, "<Sources/>", "<Sources>"
  .. '<Source name="in-L.wav" take-id="" type="audio" flags="" id="900001" natural-position="a0"'
  .. ' channel="0" origin="" gain="1"/>'
  .. '<Source name="in-R.wav" take-id="" type="audio" flags="" id="900002" natural-position="a0"'
  .. ' channel="0" origin="" gain="1"/></Sources>')
text = replace(text, "<Regions/>", "<Regions>" .. region("900003", "1") .. "</Regions>")
local at, to, playlist = text:find('(<Playlist [^>]-name="Stereo"[^>]-)/>')
assert(at, "the session has no playlist for the track")
text = text:sub(1, at - 1) .. playlist .. ">" .. region("900004", "0") .. "</Playlist>"
  .. text:sub(to + 1)
-- A track made without a GUI is not always wired to the master bus.
for channel = 1, 2 do
  local unwired = '<Port type="audio" name="Stereo/audio_out ' .. channel .. '"/>'
  if text:find(unwired, 1, true) then
    text = replace(text, unwired, '<Port type="audio" name="Stereo/audio_out ' .. channel .. '">'
      .. '<Connection other="Master/audio_in ' .. channel .. '"/></Port>')
  else
    assert(text:find('<Connection other="Stereo/audio_out ' .. channel .. '"/>', 1, true),
           "the track's output " .. channel .. " is wired elsewhere")
  end
end
file = assert(io.open(path, "wb"))
file:write(text)
file:close()
