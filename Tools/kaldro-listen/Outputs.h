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

// Received audio to a 32-bit float WAV file whose header is kept current as it grows, so
// that a run killed midway leaves a file every reader opens. `write` is called by one thread
// at a time.
class WavFile {
  public:
    static tl::expected<std::unique_ptr<WavFile>, std::string> create(const std::string& path,
                                                                      int sampleRate);
    ~WavFile();
    // False once a write failed (a full disk): the reason is in `error`, and what was written
    // before stays.
    bool write(const float* left, const float* right, std::int64_t frames);
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

  private:
    WavFile(SNDFILE* file, std::string path) : file_(file), path_(std::move(path)) {}
    SNDFILE* file_;
    std::string path_;
    std::string error_;
    std::vector<float> interleaved_;
};

// Whether `path` can be written (made, or replaced), with the reason when not: checked before
// anything is heard, so a recording cannot fail only once the stream begins.
std::optional<std::string> cannotWrite(const std::string& path);
// The file of a run's `index`th recording (from 1): "mix.wav", then "mix-2.wav", "mix-3.wav".
std::string numberedPath(const std::string& path, int index);

// The first write failure of a recording's writer thread, for the main thread to report.
class WriteFailure {
  public:
    void set(const std::string& line) {
        if (failed_.exchange(true)) return;
        line_ = line;
        published_.store(true);
    }
    std::optional<std::string> get() const {
        if (!published_.load()) return std::nullopt;
        return line_;
    }

  private:
    std::atomic<bool> failed_{false}, published_{false};
    std::string line_;  // written once, before `published_`
};

// Reads the playback ring in real time on a thread of its own, as a sound card would, and
// writes what it reads to a WAV file: for listening into a file without a sound server.
class WavClock {
  public:
    WavClock(std::shared_ptr<Monitor::PlaybackRing> ring, std::unique_ptr<WavFile> file,
             int sampleRate, std::shared_ptr<OutputMeter> meter);
    ~WavClock();
    std::optional<std::string> failure() const { return failure_.get(); }

  private:
    std::atomic<bool> stop_{false};
    WriteFailure failure_;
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
    // The frames JACK asks for in one process call; JACK may change it while running. Shared,
    // so that a receiver may read it after this output has gone.
    std::shared_ptr<const std::atomic<std::int64_t>> period() const { return period_; }
    // The server went away.
    bool isShutDown() const { return shutDown_.load(); }
    // The recording could not be written.
    std::optional<std::string> failure() const { return failure_.get(); }

  private:
    JackOutput() = default;
    static int process(std::uint32_t frames, void* self);
    static void shutdown(void* self);
    static int bufferSizeChanged(std::uint32_t frames, void* self);

    jack_client_t* client_ = nullptr;
    jack_port_t* ports_[2] = {nullptr, nullptr};
    std::shared_ptr<Monitor::PlaybackRing> ring_;
    Monitor::PlaybackRingReader reader_{};
    std::shared_ptr<OutputMeter> meter_;
    std::unique_ptr<WavFile> file_;
    std::unique_ptr<Monitor::PlaybackRing> tap_;  // what was played, for the WAV writer
    std::atomic<bool> shutDown_{false};
    std::atomic<bool> stop_{false};
    std::shared_ptr<std::atomic<std::int64_t>> period_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
    WriteFailure failure_;
    std::thread writer_;
};

}  // namespace KaldroListen
