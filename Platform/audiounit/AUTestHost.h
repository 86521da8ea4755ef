#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "Platform/audiounit/AUAudioUnit.h"

namespace Platform {

// Drives an audio unit the way a workstation does: set the busses' formats and the transport
// and musical-context queries, allocate, render blocks of any size in any buffer layout,
// deallocate. Its pull-input callback writes the given input straight into the output
// buffers, as a host rendering in place does. Rendering allocates nothing once allocated.
// One thread at a time.
class AUTestHost {
  public:
    // One output buffer: interleaved channel count, whether it carries data, and optionally a
    // byte size other than the honest frames × channels × 4.
    struct Buffer {
        Buffer(std::uint32_t channelCount = 1, bool withData = true,
               std::optional<std::uint32_t> bytes = std::nullopt)
            : channels(channelCount), hasData(withData), byteSize(bytes) {}
        std::uint32_t channels;
        bool hasData;
        std::optional<std::uint32_t> byteSize;
    };
    using Layout = std::vector<Buffer>;

    static Layout stereoInterleaved() { return {Buffer(2)}; }
    static Layout stereoNonInterleaved() { return {Buffer(1), Buffer(1)}; }
    static Layout mono() { return {Buffer(1)}; }
    static Layout noBuffers() { return {}; }

    struct TransportState {
        bool valid = true;
        std::uint32_t flags = 0;
        double samplePosition = 0;
        double cycleStartBeat = 0;
        double cycleEndBeat = 0;
    };
    struct MusicalContext {
        bool valid = true;
        double tempo = 120;
        double numerator = 4;
        std::int64_t denominator = 4;
        double beatPosition = 0;
        std::int64_t sampleOffsetToNextBeat = 0;
        double measureDownbeatPosition = 0;
    };

    // One render call's arguments besides the input.
    struct Call {
        std::int64_t bus = 0;
        bool withPullInput = true;
        OSStatus pullInputStatus = OSStatusCode::noErr;
    };

    explicit AUTestHost(AUAudioUnit& unit, std::uint32_t maximumFrames = 8192);
    AUTestHost(const AUTestHost&) = delete;
    AUTestHost& operator=(const AUTestHost&) = delete;

    void setLayout(Layout layout);
    // Sets both busses to `format`; false if the unit refused it.
    bool setFormat(const AudioFormat& format);

    // Offer a transport or musical-context query (or none). Call before `allocate`; the
    // values may change between render calls through `transport()` and `musical()`.
    void offerTransport(std::optional<TransportState> state);
    void offerMusical(std::optional<MusicalContext> context);
    TransportState& transport() { return transport_; }
    MusicalContext& musical() { return musical_; }
    // How often the unit called each query.
    int transportQueries() const { return transportQueries_; }
    int musicalQueries() const { return musicalQueries_; }
    // How often the unit pulled its input.
    int pullInputCalls() const { return pullInputCalls_; }

    [[nodiscard]] tl::expected<void, Error> allocate();
    void deallocate();

    // Renders `frames` frames whose input is `left` and `right` (`right` may be null for one
    // channel); each must hold `frames` samples. Precondition: allocated, frames ≤ maximum.
    OSStatus render(std::uint32_t frames, const float* left, const float* right, Call call);
    OSStatus render(std::uint32_t frames, const float* left, const float* right) {
        return render(frames, left, right, Call{});
    }

    // Output buffer `index` after the last render: `frames` × its channels samples.
    const float* output(std::size_t index) const { return storage_.at(index).data(); }

  private:
    void fill(AudioBufferList* list, std::uint32_t frames) const;

    AUAudioUnit& unit_;
    std::uint32_t maximumFrames_;
    Layout layout_ = stereoNonInterleaved();
    std::vector<std::vector<float>> storage_;
    std::vector<AudioBuffer> buffers_;
    AudioBufferList list_;

    TransportState transport_;
    MusicalContext musical_;
    int transportQueries_ = 0;
    int musicalQueries_ = 0;
    int pullInputCalls_ = 0;

    AURenderBlock renderBlock_;
    AURenderPullInputBlock pullInput_;
    AURenderPullInputBlock failingPullInput_;
    const AURenderPullInputBlock noPullInput_;
    OSStatus failingStatus_ = OSStatusCode::noErr;
    const float* inputLeft_ = nullptr;
    const float* inputRight_ = nullptr;
};

}  // namespace Platform
