#include "KALDROMonitorAU/MonitorRenderCallback.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Monitor/audio/StereoKernels.h"
#include "Platform/dsp/VectorDSP.h"

namespace KALDROMonitorAU {

using Platform::AudioBuffer;
using Platform::AudioBufferList;
using Platform::OSStatus;

namespace {

constexpr float noPeak = std::numeric_limits<float>::quiet_NaN();  // raises nothing

// The buffer's samples if it has data: a pointer, and bytes for `frames` frames of the channels
// it says it holds. Null otherwise, so that a host's short buffer is never read past its end.
inline const float* samples(const AudioBuffer& buffer, std::uint32_t frames) noexcept {
    const std::uint64_t needed =
        std::uint64_t{frames} * std::max<std::uint32_t>(buffer.numberChannels, 1) * sizeof(float);
    if (buffer.data == nullptr || buffer.dataByteSize < needed) return nullptr;
    return static_cast<const float*>(buffer.data);
}

inline float peak(const float* data, long stride, std::uint32_t frames) noexcept {
    float result = 0;
    Platform::vDSP_maxmgv(data, stride, &result, frames);
    return result;
}

inline const float* interleavedStereo(const AudioBufferList& buffers,
                                      std::uint32_t frames) noexcept {
    if (buffers.numberBuffers != 1 || buffers.buffers[0].numberChannels != 2) return nullptr;
    return samples(buffers.buffers[0], frames);
}

}  // namespace

MonitorRenderCallback::MonitorRenderCallback(MeterCell* meter,
                                             std::shared_ptr<Monitor::AudioRing> ring,
                                             std::shared_ptr<Monitor::TransportTap> tap,
                                             std::shared_ptr<const HostBlocks> hostBlocks)
    : meter_(meter),
      ringWriter_(ring->writer()),
      tapWriter_(tap->writer()),
      hostBlocks_(std::move(hostBlocks)),
      ring_(std::move(ring)),
      tap_(std::move(tap)) {}

OSStatus MonitorRenderCallback::operator()(
    Platform::AudioUnitRenderActionFlags* actionFlags, const Platform::AudioTimeStamp* timestamp,
    Platform::AUAudioFrameCount frameCount, std::int64_t outputBusNumber,
    AudioBufferList* outputData, const Platform::AURenderEvent*,
    const Platform::AURenderPullInputBlock& pullInputBlock) const {
    if (outputBusNumber != 0) return Platform::OSStatusCode::invalidElement;
    if (!pullInputBlock) return Platform::OSStatusCode::noConnection;
    // The host renders the input into the output buffers: that is the whole pass-through.
    const OSStatus status = pullInputBlock(actionFlags, timestamp, frameCount, 0, outputData);
    if (status != Platform::OSStatusCode::noErr) return status;
    if (frameCount == 0) return Platform::OSStatusCode::noErr;

    static constexpr AudioBufferList noBuffers{};
    const AudioBufferList& buffers =
        (outputData != nullptr && outputData->buffers != nullptr) ? *outputData : noBuffers;
    if (frameCount > maximumCaptureFrames) {
        meterOutput(buffers, frameCount);
        return Platform::OSStatusCode::noErr;
    }

    const auto start = ringWriter_.begin();
    captureAndMeter(buffers, frameCount, start);
    ringWriter_.publish(start + frameCount);
    sampleTransport(start, frameCount);
    return Platform::OSStatusCode::noErr;
}

void MonitorRenderCallback::meterOutput(const AudioBufferList& buffers,
                                        std::uint32_t frames) const noexcept {
    if (const float* stereo = interleavedStereo(buffers, frames)) {
        float peaks[2] = {0, 0};
        Monitor::stereoPeaks(stereo, stereo + 1, 2, frames, peaks);
        meter_->raise(peaks[0], peaks[1]);
        return;
    }
    if (buffers.numberBuffers == 0) return;
    const float* first = samples(buffers.buffers[0], frames);
    const float left = first != nullptr ? peak(first, 1, frames) : noPeak;
    if (buffers.numberBuffers == 1) {
        meter_->raiseMono(left);
        return;
    }
    const float* second = samples(buffers.buffers[1], frames);
    meter_->raise(left, second != nullptr ? peak(second, 1, frames) : noPeak);
}

void MonitorRenderCallback::captureAndMeter(const AudioBufferList& buffers, std::uint32_t frames,
                                            std::uint64_t start) const noexcept {
    // The copy into the ring measures the peaks on its way: the block is read once.
    const std::int64_t count = frames;
    float peaks[2] = {0, 0};
    if (const float* stereo = interleavedStereo(buffers, frames)) {
        ringWriter_.copyStereo(stereo, stereo + 1, 2, count, start, peaks);
        meter_->raise(peaks[0], peaks[1]);
        return;
    }
    if (buffers.numberBuffers >= 2) {
        const float* left = samples(buffers.buffers[0], frames);
        const float* right = samples(buffers.buffers[1], frames);
        if (left != nullptr && right != nullptr) {
            ringWriter_.copyStereo(left, right, 1, count, start, peaks);
            meter_->raise(peaks[0], peaks[1]);
            return;
        }
    } else if (buffers.numberBuffers == 1) {
        if (const float* mono = samples(buffers.buffers[0], frames)) {
            ringWriter_.copyStereo(mono, mono, 1, count, start, peaks);
            meter_->raiseMono(peaks[0]);
            return;
        }
    }
    // Missing or short buffers: the meter sees what there is, the ring silence.
    meterOutput(buffers, frames);
    ringWriter_.copySilence(0, count, start);
    ringWriter_.copySilence(1, count, start);
}

void MonitorRenderCallback::sampleTransport(std::uint64_t start, std::uint32_t frames) const {
    const HostBlocks& blocks = *hostBlocks_;
    if (!blocks.transport) return;
    std::uint32_t flags = 0;
    double samplePosition = 0;
    if (!blocks.transport(&flags, &samplePosition, nullptr, nullptr)) return;
    if (!std::isfinite(samplePosition) || std::fabs(samplePosition) >= 1e15) return;

    double tempo = 0;
    double numerator = 0;
    std::int64_t denominator = 0;
    if (blocks.musical) {
        // Values the host does not fill stay 0, whatever it returns.
        (void)blocks.musical(&tempo, &numerator, &denominator, nullptr, nullptr, nullptr);
    }
    const std::int64_t wholeNumerator =
        (numerator > 0 && std::isfinite(numerator) && numerator < 1000)
            ? static_cast<std::int64_t>(numerator)
            : 0;
    if (!std::isfinite(tempo)) tempo = 0;
    // std::round takes halves away from zero: 2.5 → 3, −2.5 → −3.
    const auto song = static_cast<std::int64_t>(std::round(samplePosition));

    tapWriter_.record(start, song, (flags & Platform::AUHostTransportStateMoving) != 0,
                      (flags & Platform::AUHostTransportStateCycling) != 0,
                      (flags & Platform::AUHostTransportStateRecording) != 0, frames, tempo,
                      wholeNumerator, denominator);
}

}  // namespace KALDROMonitorAU
