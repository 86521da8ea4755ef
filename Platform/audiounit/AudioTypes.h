#pragma once

#include <cstdint>

#include "Platform/foundation/Block.h"

// The plain types of the audio-unit render API: statuses, buffers, time stamps, flags and the
// blocks a host and a unit exchange.
namespace Platform {

using OSStatus = std::int32_t;

// Status codes of the audio-unit API.
namespace OSStatusCode {
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus invalidComponent = -3000;     // no component matches a description
inline constexpr OSStatus formatNotSupported = -10868;  // a stream format the unit refuses
inline constexpr OSStatus noConnection = -10876;        // nothing to pull input from
inline constexpr OSStatus invalidElement = -10877;      // a bus number the unit does not have
}  // namespace OSStatusCode

using AUAudioFrameCount = std::uint32_t;
using AUAudioChannelCount = std::uint32_t;
using AudioUnitRenderActionFlags = std::uint32_t;

// One buffer of samples. `data` may be null: the buffer then carries nothing.
struct AudioBuffer {
    std::uint32_t numberChannels = 1;  // interleaved channels in this buffer
    std::uint32_t dataByteSize = 0;    // bytes that `data` points to
    void* data = nullptr;
};

// The buffers of one bus for one render call. Not owning.
struct AudioBufferList {
    std::uint32_t numberBuffers = 0;
    AudioBuffer* buffers = nullptr;
};

struct AudioTimeStamp {
    double sampleTime = 0;
    std::uint64_t hostTime = 0;
    std::uint32_t flags = 0;
};

// Scheduled parameter and MIDI events of one render call; this unit receives none.
struct AURenderEvent;

// Transport-state flags a host reports.
enum AUHostTransportStateFlags : std::uint32_t {
    AUHostTransportStateChanged = 1,
    AUHostTransportStateMoving = 2,
    AUHostTransportStateRecording = 4,
    AUHostTransportStateCycling = 8,
};

// The host renders a bus's input into `outputData`.
using AURenderPullInputBlock = Block<OSStatus(
    AudioUnitRenderActionFlags* actionFlags, const AudioTimeStamp* timestamp,
    AUAudioFrameCount frameCount, std::int64_t inputBusNumber, AudioBufferList* outputData)>;

// The unit's render callback; `pullInputBlock` may be absent.
using AURenderBlock = Block<OSStatus(
    AudioUnitRenderActionFlags* actionFlags, const AudioTimeStamp* timestamp,
    AUAudioFrameCount frameCount, std::int64_t outputBusNumber, AudioBufferList* outputData,
    const AURenderEvent* realtimeEventListHead, const AURenderPullInputBlock& pullInputBlock)>;

// The host's transport-state query. Any out-parameter may be null; true if the values are valid.
using AUHostTransportStateBlock =
    Block<bool(std::uint32_t* transportStateFlags, double* currentSamplePosition,
               double* cycleStartBeatPosition, double* cycleEndBeatPosition)>;

// The host's musical-context query. Any out-parameter may be null; true if the values are valid.
using AUHostMusicalContextBlock =
    Block<bool(double* currentTempo, double* timeSignatureNumerator,
               std::int64_t* timeSignatureDenominator, double* currentBeatPosition,
               std::int64_t* sampleOffsetToNextBeat, double* currentMeasureDownbeatPosition)>;

}  // namespace Platform
