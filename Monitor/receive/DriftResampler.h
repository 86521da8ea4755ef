#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace Monitor {

// Interleaved stereo through a variable-rate resampler (libsoxr's, high quality), for the few
// hundred parts per million that two clocks differ by. Receiver's queue only.
class DriftResampler {
  public:
    DriftResampler();
    ~DriftResampler();
    DriftResampler(const DriftResampler&) = delete;
    DriftResampler& operator=(const DriftResampler&) = delete;

    // Input frames per output frame, from now on.
    void setRatio(double ratio);
    // Takes `frames` stereo frames and appends what comes out to `out`.
    void process(const float* in, std::int64_t frames, std::vector<float>& out);
    // Everything still inside comes out; then it starts empty.
    void drain(std::vector<float>& out);
    // Frames taken in and not yet out, as output frames.
    double delayFrames() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Monitor
