/*
 * Plays the host's part for an audio unit, from bus formats through allocation to single render
 * calls. The host owns the sample storage and the buffer list it hands to the unit; when the unit
 * pulls input, a callback copies the caller's samples into the list the unit passes. The callbacks
 * and queries capture this host and read its members when called, so values changed between
 * renders take effect, and the host must outlive the unit's use of them.
 */
#include "Platform/audiounit/AUTestHost.h"

#include <algorithm>

#include "Platform/foundation/Precondition.h"

namespace Platform {

AUTestHost::AUTestHost(AUAudioUnit& unit, std::uint32_t maximumFrames)
    : unit_(unit), maximumFrames_(maximumFrames) {
    // Builds storage for the default layout, so a host can render without setLayout being called.
    setLayout(layout_);
    pullInput_ = [this](AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                        AUAudioFrameCount frames, std::int64_t, AudioBufferList* list) {
        ++pullInputCalls_;
        fill(list, frames);
        return OSStatusCode::noErr;
    };
    // Counts the pull but leaves the buffers untouched, returning the status chosen for the
    // current render call.
    failingPullInput_ = [this](AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                               AUAudioFrameCount, std::int64_t, AudioBufferList*) {
        ++pullInputCalls_;
        return failingStatus_;
    };
}

void AUTestHost::setLayout(Layout layout) {
    layout_ = std::move(layout);
    storage_.assign(layout_.size(), {});
    buffers_.assign(layout_.size(), {});
    for (std::size_t i = 0; i < layout_.size(); ++i) {
        // Sized for the largest render, so render itself need not grow it: 8192 frames of 2
        // channels take 16384 floats. A buffer declared with 0 channels still gets room for one.
        storage_[i].assign(std::size_t{maximumFrames_} * std::max(layout_[i].channels, 1u), 0.0f);
    }
    // The list points into buffers_, so it has to be rebuilt after the vector is reassigned.
    list_ = AudioBufferList{static_cast<std::uint32_t>(buffers_.size()),
                            buffers_.empty() ? nullptr : buffers_.data()};
}

bool AUTestHost::setFormat(const AudioFormat& format) {
    const auto& inputs = unit_.inputBusses();
    const auto& outputs = unit_.outputBusses();
    bool accepted = true;
    if (inputs.count() > 0) accepted = inputs[0].setFormat(format).has_value() && accepted;
    // The call stands before && so that the output bus is set even when the input bus refused.
    if (outputs.count() > 0) accepted = outputs[0].setFormat(format).has_value() && accepted;
    return accepted;
}

void AUTestHost::offerTransport(std::optional<TransportState> state) {
    if (!state) {
        unit_.setTransportStateBlock(nullptr);
        return;
    }
    transport_ = *state;
    // The block reads transport_ at each query rather than a copied state. Each pointer is tested,
    // so the unit may pass null for values it does not want.
    unit_.setTransportStateBlock(
        [this](std::uint32_t* flags, double* position, double* start, double* end) {
            ++transportQueries_;
            if (flags) *flags = transport_.flags;
            if (position) *position = transport_.samplePosition;
            if (start) *start = transport_.cycleStartBeat;
            if (end) *end = transport_.cycleEndBeat;
            return transport_.valid;
        });
}

void AUTestHost::offerMusical(std::optional<MusicalContext> context) {
    if (!context) {
        unit_.setMusicalContextBlock(nullptr);
        return;
    }
    musical_ = *context;
    unit_.setMusicalContextBlock([this](double* tempo, double* numerator, std::int64_t* denominator,
                                        double* beat, std::int64_t* offset, double* downbeat) {
        ++musicalQueries_;
        if (tempo) *tempo = musical_.tempo;
        if (numerator) *numerator = musical_.numerator;
        if (denominator) *denominator = musical_.denominator;
        if (beat) *beat = musical_.beatPosition;
        if (offset) *offset = musical_.sampleOffsetToNextBeat;
        if (downbeat) *downbeat = musical_.measureDownbeatPosition;
        return musical_.valid;
    });
}

tl::expected<void, Error> AUTestHost::allocate() {
    auto allocated = unit_.allocateRenderResourcesAndReturnError();
    // Fetched only after success, because the unit's block is valid only while resources are
    // allocated.
    if (allocated) renderBlock_ = unit_.renderBlock();
    return allocated;
}

void AUTestHost::deallocate() {
    unit_.deallocateRenderResources();
    renderBlock_ = nullptr;
}

OSStatus AUTestHost::render(std::uint32_t frames, const float* left, const float* right,
                            Call call) {
    precondition(static_cast<bool>(renderBlock_), "AUTestHost: render before allocate");
    precondition(frames <= maximumFrames_, "AUTestHost: more frames than the host's buffers");
    // The pull callback has no parameter for the source samples, so they are handed over through
    // members before the unit is called.
    inputLeft_ = left;
    inputRight_ = right;
    failingStatus_ = call.pullInputStatus;
    // Refilled for each render, so nothing a unit changed in the descriptors last time carries
    // over. Without an override, 512 frames of 2 channels give 512 × 2 × 4 = 4096 bytes.
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
        const auto& shape = layout_[i];
        buffers_[i].numberChannels = shape.channels;
        buffers_[i].data = shape.hasData ? storage_[i].data() : nullptr;
        buffers_[i].dataByteSize =
            shape.byteSize.value_or(frames * shape.channels * std::uint32_t{sizeof(float)});
    }
    AudioUnitRenderActionFlags flags = 0;
    const AudioTimeStamp timestamp{};
    const AURenderPullInputBlock& pull = !call.withPullInput ? noPullInput_
                                         : call.pullInputStatus != OSStatusCode::noErr
                                             ? failingPullInput_
                                             : pullInput_;
    return renderBlock_(&flags, &timestamp, frames, call.bus, &list_, nullptr, pull);
}

void AUTestHost::fill(AudioBufferList* list, std::uint32_t frames) const {
    // Channel c of the input goes to the c-th channel slot across the buffers, as a host lays
    // a stereo signal over its buffers; slots beyond the input's channels get silence.
    std::uint32_t channel = 0;
    for (std::uint32_t b = 0; b < list->numberBuffers; ++b) {
        AudioBuffer& buffer = list->buffers[b];
        const std::uint32_t width = buffer.numberChannels;
        auto* out = static_cast<float*>(buffer.data);
        for (std::uint32_t c = 0; c < width; ++c, ++channel) {
            const float* in = channel == 0 ? inputLeft_ : channel == 1 ? inputRight_ : nullptr;
            // Skipping here still advances channel, so a buffer without data uses up its slots: if
            // the first of two mono buffers has none, the second still receives the right input.
            if (out == nullptr) continue;
            // Limits writing to the byte size the list states: 1024 bytes hold 256 floats, or 128
            // frames at width 2, so a request for 512 frames fills 128.
            const auto capacity = static_cast<std::uint32_t>(buffer.dataByteSize / sizeof(float)) /
                                  std::max(width, 1u);
            const std::uint32_t count = std::min(frames, capacity);
            for (std::uint32_t i = 0; i < count; ++i) {
                // Interleaved position: frame 3 of channel 1 at width 2 is sample 7. A null right
                // input is written as silence.
                out[i * width + c] = in != nullptr ? in[i] : 0.0f;
            }
        }
    }
}

}  // namespace Platform
