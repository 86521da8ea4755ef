#include "UnitRenderer.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "Platform/foundation/Precondition.h"

namespace KaldroHosts {

using Platform::AudioBufferList;
using Platform::OSStatus;

namespace {

// Copies `frames` samples, overlapping or not. Not glibc's memmove: on some AMD processors its
// copy of a block this size slows 25-fold when the two buffers sit a few bytes apart modulo
// 4096, which a host's port buffers may well do.
void moveSamples(float* out, const float* in, std::size_t frames) noexcept {
    std::size_t i = 0;
    if (out < in || out >= in + frames) {
#if defined(__SSE2__)
        for (; i + 8 <= frames; i += 8) {
            const __m128 a = _mm_loadu_ps(in + i);
            const __m128 b = _mm_loadu_ps(in + i + 4);
            _mm_storeu_ps(out + i, a);
            _mm_storeu_ps(out + i + 4, b);
        }
#endif
        for (; i < frames; ++i) out[i] = in[i];
        return;
    }
    // The output starts inside the input: from the end, so nothing is overwritten unread.
    for (std::size_t k = frames; k > 0; --k) out[k - 1] = in[k - 1];
}

}  // namespace

UnitRenderer::UnitRenderer(Platform::AUAudioUnit& unit, std::uint32_t channels,
                           std::shared_ptr<HostTransport> transport)
    : unit_(unit), channels_(channels), transport_(std::move(transport)) {
    Platform::precondition(channels >= 1 && channels <= maximumChannels,
                           "UnitRenderer: 1 or 2 channels");
    scratch_.assign(std::size_t{maximumChannels} * std::max(unit.maximumFramesToRender(), 1u), 0);
    // The host rendered the input into the output buffers: copy the piece's input there, or
    // leave it where an in-place host already has it.
    pullInput_ = [this](Platform::AudioUnitRenderActionFlags*, const Platform::AudioTimeStamp*,
                        Platform::AUAudioFrameCount frames, std::int64_t,
                        AudioBufferList* list) -> OSStatus {
        const std::uint32_t count = std::min(list->numberBuffers, channels_);
        std::array<const float*, maximumChannels> sources = pieceInputs_;
        // An output on another channel's input (a host may connect ports so) would be
        // overwritten before it is read: the inputs go aside first.
        const auto overlaps = [frames](const float* a, const float* b) {
            return a != nullptr && b != nullptr && a < b + frames && b < a + frames;
        };
        bool crossed = false;
        for (std::uint32_t c = 0; c < count; ++c) {
            for (std::uint32_t d = 0; d < count; ++d) {
                if (c != d &&
                    overlaps(static_cast<const float*>(list->buffers[c].data), sources[d])) {
                    crossed = true;
                }
            }
        }
        if (crossed && std::size_t{frames} * maximumChannels <= scratch_.size()) {
            for (std::uint32_t d = 0; d < count; ++d) {
                if (sources[d] == nullptr) continue;
                float* aside =
                    scratch_.data() + std::size_t{d} * (scratch_.size() / maximumChannels);
                moveSamples(aside, sources[d], frames);
                sources[d] = aside;
            }
        }
        for (std::uint32_t c = 0; c < count; ++c) {
            auto* out = static_cast<float*>(list->buffers[c].data);
            const float* in = sources[c];
            if (out == nullptr || out == in) continue;
            if (in == nullptr) {
                std::fill_n(out, frames, 0.0f);
            } else {
                moveSamples(out, in, frames);
            }
        }
        return Platform::OSStatusCode::noErr;
    };
}

void UnitRenderer::offerTransport() {
    auto transport = transport_;
    unit_.setTransportStateBlock(
        [transport](std::uint32_t* flags, double* position, double* start, double* end) {
            return transport->transportState(flags, position, start, end);
        });
    unit_.setMusicalContextBlock([transport](double* tempo, double* numerator,
                                             std::int64_t* denominator, double* beat,
                                             std::int64_t* offset, double* downbeat) {
        return transport->musicalContext(tempo, numerator, denominator, beat, offset, downbeat);
    });
}

void UnitRenderer::start() {
    if (unit_.renderResourcesAllocated()) renderBlock_ = unit_.renderBlock();
}

void UnitRenderer::stop() {
    renderBlock_ = nullptr;
}

void UnitRenderer::render(const float* const* inputs, float* const* outputs, std::uint32_t frames) {
    const std::uint32_t maximum = std::max<std::uint32_t>(unit_.maximumFramesToRender(), 1);
    std::uint32_t offset = 0;
    while (offset < frames) {
        const std::uint32_t piece = std::min(frames - offset, maximum);
        for (std::uint32_t c = 0; c < channels_; ++c) {
            pieceInputs_[c] = inputs[c] != nullptr ? inputs[c] + offset : nullptr;
            buffers_[c].numberChannels = 1;
            buffers_[c].data = outputs[c] != nullptr ? outputs[c] + offset : nullptr;
            buffers_[c].dataByteSize = piece * std::uint32_t{sizeof(float)};
        }
        list_ = AudioBufferList{channels_, buffers_.data()};
        Platform::AudioUnitRenderActionFlags flags = 0;
        if (renderBlock_) {
            (void)renderBlock_(&flags, &timestamp_, piece, 0, &list_, nullptr, pullInput_);
        } else {
            // Not rendering (inactive, or the unit refused the format): the audio still passes.
            (void)pullInput_(&flags, &timestamp_, piece, 0, &list_);
        }
        timestamp_.sampleTime += piece;
        transport_->advance(piece);
        offset += piece;
    }
}

}  // namespace KaldroHosts
