#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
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

// What an output played, kept for a WAV file: the audio thread hands each block to a ring
// (no lock, allocation or system call), and a writer thread of its own writes the file. It
// keeps everything played from the first frame that came from the stream, silence included, so
// that a gap in playing is a gap in the file.
class PlayedTap {
  public:
    PlayedTap() : ring_(1 << 18), reader_(ring_.reader()) {}
    ~PlayedTap();
    PlayedTap(const PlayedTap&) = delete;
    PlayedTap& operator=(const PlayedTap&) = delete;
    // Audio thread only: a block played, of which `heard` frames came from the stream.
    void push(const float* left, const float* right, std::int64_t frames,
              std::int64_t heard) noexcept;
    // Writes everything pushed since this tap was made (or since the last file) to `file`, from
    // now on; a file given before is finished first.
    void record(std::unique_ptr<WavFile> file);
    // Writes what is left and stops; the output has stopped pushing.
    void finish();
    std::optional<std::string> failure() const;

  private:
    void stopWriting();
    Monitor::PlaybackRing ring_;
    Monitor::PlaybackRingReader reader_;
    std::unique_ptr<WavFile> file_;
    bool started_ = false;                   // audio thread's
    std::atomic<std::uint64_t> dropped_{0};  // frames the writer fell too far behind for
    std::atomic<bool> stop_{false};
    WriteFailure failure_;
    std::thread writer_;
};

// Where what is heard is played: a sound server's output. Its audio thread reads the playback
// ring; what it played may be kept for a WAV file.
class PlaybackOutput {
  public:
    virtual ~PlaybackOutput() = default;
    // "JACK", "PipeWire": for messages.
    virtual const char* serverName() const = 0;
    virtual int sampleRate() const = 0;
    // Plays at `sampleRate` from now on, if this output can; false if it stays at its own.
    virtual bool playAt(int sampleRate) = 0;
    // Writes everything played since the output opened (or since the last file) to `file`,
    // from now on; only for an output opened to record.
    virtual void record(std::unique_ptr<WavFile> file) = 0;
    // The frames the output takes at once (it may change while running; 0 while unknown).
    // Shared, so that a receiver may read it after this output has gone.
    virtual std::shared_ptr<const std::atomic<std::int64_t>> period() const = 0;
    // When the output next reads the ring, on the steady clock in nanoseconds, as its server
    // predicts it (absent until it has run a cycle). Any thread, after this output too.
    virtual std::function<std::optional<std::int64_t>()> nextRead() const = 0;
    // The server went away.
    virtual bool isShutDown() const = 0;
    // The recording could not be written.
    virtual std::optional<std::string> failure() const = 0;
};

// A JACK client with two output ports that play the playback ring; when recording, what it
// plays is also handed to a writer thread through a second ring. The process callback takes
// no lock and makes no allocation or system call.
class JackOutput final : public PlaybackOutput {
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
    ~JackOutput() override;
    const char* serverName() const override { return "JACK"; }
    int sampleRate() const override;
    // JACK's rate is the server's.
    bool playAt(int rate) override { return rate == sampleRate(); }
    void record(std::unique_ptr<WavFile> file) override {
        if (tap_) tap_->record(std::move(file));
    }
    std::shared_ptr<const std::atomic<std::int64_t>> period() const override { return period_; }
    std::function<std::optional<std::int64_t>()> nextRead() const override;
    bool isShutDown() const override { return shutDown_.load(); }
    std::optional<std::string> failure() const override {
        return tap_ ? tap_->failure() : std::nullopt;
    }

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
    std::unique_ptr<PlayedTap> tap_;  // when recording
    std::atomic<bool> shutDown_{false};
    std::shared_ptr<std::atomic<std::int64_t>> period_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
    // The next cycle's start in JACK's own microseconds; 0 until the first cycle.
    std::shared_ptr<std::atomic<std::int64_t>> nextCycle_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace KaldroListen
