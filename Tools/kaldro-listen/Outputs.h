#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "Monitor/receive/PlaybackRing.h"

using jack_client_t = struct _jack_client;
using jack_port_t = struct _jack_port;
using SNDFILE = struct sf_private_tag;

namespace KaldroListen {

// The peaks of what the output played since the display last looked, per side. Written by the
// output (no lock), taken by the display.
struct OutputMeter {
    std::atomic<float> left{0}, right{0};
    void add(const float* l, const float* r, std::int64_t frames) {
        float pl = 0, pr = 0;
        for (std::int64_t i = 0; i < frames; ++i) {
            pl = std::max(pl, l[i] < 0 ? -l[i] : l[i]);
            pr = std::max(pr, r[i] < 0 ? -r[i] : r[i]);
        }
        raise(left, pl);
        raise(right, pr);
    }
    std::pair<float, float> take() { return {left.exchange(0), right.exchange(0)}; }

  private:
    static void raise(std::atomic<float>& peak, float value) {
        float seen = peak.load(std::memory_order_relaxed);
        while (value > seen && !peak.compare_exchange_weak(seen, value)) {
        }
    }
};

// Received audio to a 32-bit float WAV file. `write` is called by one thread at a time.
class WavFile {
  public:
    static tl::expected<std::unique_ptr<WavFile>, std::string> create(const std::string& path,
                                                                      int sampleRate);
    ~WavFile();
    void write(const float* left, const float* right, std::int64_t frames);

  private:
    explicit WavFile(SNDFILE* file) : file_(file) {}
    SNDFILE* file_;
    std::vector<float> interleaved_;
};

// Reads the playback ring in real time on a thread of its own, as a sound card would, and
// writes what it reads to a WAV file: for listening into a file without a sound server.
class WavClock {
  public:
    WavClock(std::shared_ptr<Monitor::PlaybackRing> ring, std::unique_ptr<WavFile> file,
             int sampleRate, std::shared_ptr<OutputMeter> meter);
    ~WavClock();

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A JACK client with two output ports that play the playback ring; when recording, what it
// plays is also handed to a writer thread through a second ring. The process callback takes
// no lock and makes no allocation or system call.
class JackOutput {
  public:
    struct Options {
        std::string clientName = "kaldro-listen";
        std::optional<std::string> serverName;
        // Ports to connect ours to (left, right); absent: the system's playback ports.
        std::optional<std::pair<std::string, std::string>> connectTo;
    };
    // `recording`: keep what is played for a WAV file given later to `record`.
    static tl::expected<std::unique_ptr<JackOutput>, std::string> open(
        std::shared_ptr<Monitor::PlaybackRing> ring, bool recording, const Options& options,
        std::shared_ptr<OutputMeter> meter);
    // Writes everything played since `open` to `file`, from now on. Once.
    void record(std::unique_ptr<WavFile> file);
    ~JackOutput();
    int sampleRate() const;
    // The server went away.
    bool isShutDown() const { return shutDown_.load(); }

  private:
    JackOutput() = default;
    static int process(std::uint32_t frames, void* self);
    static void shutdown(void* self);

    jack_client_t* client_ = nullptr;
    jack_port_t* ports_[2] = {nullptr, nullptr};
    std::shared_ptr<Monitor::PlaybackRing> ring_;
    Monitor::PlaybackRingReader reader_{};
    std::shared_ptr<OutputMeter> meter_;
    std::unique_ptr<WavFile> file_;
    std::unique_ptr<Monitor::PlaybackRing> tap_;  // what was played, for the WAV writer
    std::atomic<bool> shutDown_{false};
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

}  // namespace KaldroListen
