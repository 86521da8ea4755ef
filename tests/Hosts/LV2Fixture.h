/*
 * Stands in for a host in tests: it numbers URIs, encodes transport positions into a control
 * buffer and makes audio in which a changed sample shows. A plug-in can read the positions only if
 * it got its numbers from the same URIDMap as the buffer, because atoms carry numbers and not
 * URIs. The buffer's memory is allocated once and rewritten in place, so a port connected to it
 * stays valid from block to block. The signal depends only on its length and seed, so the same
 * call gives the same samples again.
 */
#pragma once

#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace HostTesting {

// A host's URID map: every URI gets the next number.
class URIDMap {
  public:
    // The map callback is a plain C function pointer, so the lambda captures nothing and finds its
    // object through the handle.
    URIDMap() {
        map_ = {this, [](LV2_URID_Map_Handle handle, const char* uri) {
                    auto& uris = static_cast<URIDMap*>(handle)->uris_;
                    for (std::size_t i = 0; i < uris.size(); ++i) {
                        // Index plus one, because LV2 reserves 0 for a failed mapping: the first
                        // URI gets 1, and gets 1 again whenever it is asked for.
                        if (uris[i] == uri) return static_cast<LV2_URID>(i + 1);
                    }
                    uris.emplace_back(uri);
                    return static_cast<LV2_URID>(uris.size());
                }};
        feature_ = {LV2_URID__map, &map_};
        // The second entry stays null, which ends the list for the plug-in that walks it.
        features_[0] = &feature_;
    }
    // The handle and the feature pointers point into this very object; a copy would still point at
    // the old one.
    URIDMap(const URIDMap&) = delete;
    URIDMap& operator=(const URIDMap&) = delete;

    LV2_URID_Map& map() { return map_; }
    const LV2_Feature* const* features() const { return features_; }

  private:
    std::vector<std::string> uris_;
    LV2_URID_Map map_{};
    LV2_Feature feature_{};
    const LV2_Feature* features_[2] = {nullptr, nullptr};
};

// What a host writes into a `time:Position`; missing fields are left out.
struct PositionAtom {
    // An empty field writes no key, which is not the same as zero: a speed of 0 says stopped, a
    // missing speed says nothing.
    std::optional<std::int64_t> frame{};
    std::optional<float> speed{};
    std::optional<std::int64_t> bar{};
    std::optional<float> barBeat{};
    std::optional<float> beatsPerBar{};
    std::optional<std::int32_t> beatUnit{};
    std::optional<float> beatsPerMinute{};
};

// An atom sequence port's buffer, written as a host writes one before each `run`.
class SequenceBuffer {
  public:
    // Only a reference to the map is kept, so the URIDMap must outlive this buffer.
    explicit SequenceBuffer(URIDMap& urids) : map_(urids.map()), bytes_(8192) {
        lv2_atom_forge_init(&forge_, &map_);
        clear();
    }
    void clear() { write({}); }
    // Positions at their frame offsets within the next block.
    void write(const std::vector<std::pair<std::uint32_t, PositionAtom>>& events) {
        // Starts again at the first byte, so each write replaces the last block's events instead
        // of adding to them.
        lv2_atom_forge_set_buffer(&forge_, bytes_.data(), bytes_.size());
        lv2_atom_forge_sequence_head(&forge_, &sequence_, 0);
        for (const auto& [offset, p] : events) {
            lv2_atom_forge_frame_time(&forge_, offset);
            lv2_atom_forge_object(&forge_, &object_, 0, uri(LV2_TIME__Position));
            if (p.frame) {
                lv2_atom_forge_key(&forge_, uri(LV2_TIME__frame));
                lv2_atom_forge_long(&forge_, *p.frame);
            }
            if (p.speed) {
                lv2_atom_forge_key(&forge_, uri(LV2_TIME__speed));
                lv2_atom_forge_float(&forge_, *p.speed);
            }
            if (p.bar) {
                lv2_atom_forge_key(&forge_, uri(LV2_TIME__bar));
                lv2_atom_forge_long(&forge_, *p.bar);
            }
            if (p.barBeat) {
                lv2_atom_forge_key(&forge_, uri(LV2_TIME__barBeat));
                lv2_atom_forge_float(&forge_, *p.barBeat);
            }
            if (p.beatsPerBar) {
                lv2_atom_forge_key(&forge_, uri(LV2_TIME__beatsPerBar));
                lv2_atom_forge_float(&forge_, *p.beatsPerBar);
            }
            if (p.beatUnit) {
                lv2_atom_forge_key(&forge_, uri(LV2_TIME__beatUnit));
                lv2_atom_forge_int(&forge_, *p.beatUnit);
            }
            if (p.beatsPerMinute) {
                lv2_atom_forge_key(&forge_, uri(LV2_TIME__beatsPerMinute));
                lv2_atom_forge_float(&forge_, *p.beatsPerMinute);
            }
            // Closes this object before the next event; left open, it would count the following
            // events into its own size.
            lv2_atom_forge_pop(&forge_, &object_);
        }
        lv2_atom_forge_pop(&forge_, &sequence_);
    }
    void* data() { return bytes_.data(); }

  private:
    LV2_URID uri(const char* text) { return map_.map(map_.handle, text); }

    LV2_URID_Map& map_;
    std::vector<std::uint8_t> bytes_;  // 64-bit aligned by the allocator
    LV2_Atom_Forge forge_{};
    // Members, not locals: the forge holds on to its open frames.
    LV2_Atom_Forge_Frame sequence_{}, object_{};
};

// A test signal with what breaks careless copies: noise, full-scale peaks, denormals, silence.
inline std::vector<float> testSignal(std::size_t frames, std::uint32_t seed) {
    std::vector<float> samples(frames);
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < frames; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top bit is read as a sign, which spreads the noise over −1 to 1.
        const auto noise = static_cast<float>(static_cast<std::int32_t>(state)) / 2147483648.0f;
        // The kind changes every 97 frames and repeats after 485: noise to frame 193, peaks to
        // 290, denormals to 387, silence to 484. As 97 is odd, the changes drift against
        // power-of-two block sizes.
        switch ((i / 97) % 5) {
            case 0:
            case 1:
                samples[i] = noise;
                break;
            case 2:
                samples[i] = (i % 2 == 0) ? 1.0f : -1.0f;
                break;
            case 3:
                samples[i] = noise * 1e-38f;  // below the smallest normal float
                break;
            default:
                samples[i] = 0.0f;
        }
    }
    return samples;
}

}  // namespace HostTesting
