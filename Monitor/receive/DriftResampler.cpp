/*
 * Streams interleaved stereo floats through one soxr resampler in variable-rate mode, so that the
 * ratio can change while audio flows. The constructor makes it for the largest ratio and starts it
 * at 1; after that, setRatio affects what follows and process pushes a block in and appends what
 * comes out. drain gets the tail out through process, empties the resampler and puts the ratio
 * back to 1, so a caller that still wants a correction has to set it again.
 */
#include "Monitor/receive/DriftResampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

#include "Platform/foundation/Precondition.h"

namespace Monitor {

namespace {

// The largest ratio the filter is made for: a little above the largest correction, so that
// its passband stays the whole audio band.
constexpr double maximumRatio = 1.002;

}  // namespace

struct DriftResampler::State {
    soxr_t soxr = nullptr;
    std::vector<float> scratch;
};

DriftResampler::DriftResampler() : state_(std::make_unique<State>()) {
    soxr_error_t error = nullptr;
    const auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const auto quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
    const auto runtime = soxr_runtime_spec(1);
    state_->soxr = soxr_create(maximumRatio, 1.0, 2, &error, &io, &quality, &runtime);
    Platform::precondition(error == nullptr && state_->soxr != nullptr,
                           "DriftResampler: the resampler cannot be made");
    setRatio(1.0);
}

DriftResampler::~DriftResampler() {
    soxr_delete(state_->soxr);
}

void DriftResampler::setRatio(double ratio) {
    if (!std::isfinite(ratio)) return;
    // Holds the ratio between 1/1.002 and 1.002, the range the filter was made for: 1.01 becomes
    // 1.002.
    const double bounded = std::fmin(std::fmax(ratio, 1 / maximumRatio), maximumRatio);
    soxr_set_error(state_->soxr, soxr_set_io_ratio(state_->soxr, bounded, 0));
}

void DriftResampler::process(const float* in, std::int64_t frames, std::vector<float>& out) {
    // No input at all means the end: soxr then gives out what it holds.
    const bool ending = in == nullptr;
    std::size_t taken = 0;
    const auto total =
        ending ? std::size_t{0} : static_cast<std::size_t>(std::max<std::int64_t>(frames, 0));
    for (;;) {
        // Room for the remaining input and 512 frames more: 480 frames of input get 992 frames, or
        // 1984 floats. The vector grows first and is then cut to what was made, so its earlier
        // contents stay.
        const std::size_t room = total - taken + 512;
        const auto at = out.size();
        out.resize(at + room * 2);
        std::size_t used = 0, made = 0;
        const auto error = soxr_process(state_->soxr, ending ? nullptr : in + taken * 2,
                                        total - taken, &used, out.data() + at, room, &made);
        out.resize(at + made * 2);
        taken += used;
        // Output short of the room means soxr has no more to give for now; a full buffer may leave
        // some behind, so the loop goes round again.
        if (error != nullptr || made < room) {
            if (error != nullptr || taken >= total) return;
        }
        // Without progress on either side, another round would repeat for ever.
        if (used == 0 && made == 0) return;
    }
}

void DriftResampler::drain(std::vector<float>& out) {
    // The tail must come out before the clear, which would discard it.
    process(nullptr, 0, out);
    soxr_clear(state_->soxr);
    setRatio(1.0);
}

double DriftResampler::delayFrames() const {
    return soxr_delay(state_->soxr);
}

}  // namespace Monitor
