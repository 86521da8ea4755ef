#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "Monitor/receive/PlaybackRing.h"
#include "Outputs.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct spa_pod;

namespace KaldroListen {

// A playback stream on the desktop's sound server, through PipeWire's own API: it plays the
// playback ring in whatever quantum the graph gives it, and the session manager links it to the
// default output. The stream's rate is the audio's; PipeWire converts it when the graph runs at
// another. The process callback takes no lock and makes no allocation or system call.
class PipeWireOutput final : public PlaybackOutput {
  public:
    struct Options {
        std::string nodeName = "kaldro-listen";
        // 0: the graph's own rate (nothing converted) until `playAt` says otherwise.
        int sampleRate = 0;
    };
    // `recording`: keep what is played for a WAV file given later to `record`.
    static tl::expected<std::unique_ptr<PipeWireOutput>, std::string> open(
        std::shared_ptr<Monitor::PlaybackRing> ring, bool recording, const Options& options,
        std::shared_ptr<OutputMeter> meter);
    ~PipeWireOutput() override;
    PipeWireOutput(const PipeWireOutput&) = delete;
    PipeWireOutput& operator=(const PipeWireOutput&) = delete;

    const char* serverName() const override { return "PipeWire"; }
    // Reconnects the stream at the new rate when it differs.
    bool playAt(int sampleRate) override;
    int sampleRate() const override { return rate_.load(); }
    void record(std::unique_ptr<WavFile> file) override {
        if (tap_) tap_->record(std::move(file));
    }
    // The graph's quantum at our rate, 0 until the graph first asks.
    std::shared_ptr<const std::atomic<std::int64_t>> period() const override { return period_; }
    std::function<std::optional<std::int64_t>()> nextRead() const override {
        return [next = nextRead_]() -> std::optional<std::int64_t> {
            const auto at = next->load(std::memory_order_relaxed);
            return at == 0 ? std::nullopt : std::optional<std::int64_t>(at);
        };
    }
    // Also when the stream failed.
    bool isShutDown() const override { return shutDown_.load(); }
    std::optional<std::string> failure() const override {
        return tap_ ? tap_->failure() : std::nullopt;
    }

  private:
    PipeWireOutput() = default;
    bool connect(int sampleRate);  // with the loop locked
    static void process(void* self);
    static void stateChanged(void* self, int old, int state, const char* error);
    static void paramChanged(void* self, std::uint32_t id, const spa_pod* param);
    static void coreError(void* self, std::uint32_t id, int seq, int res, const char* message);

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    // Listener hooks, kept opaque here (spa_hook is a plain struct of the C API).
    struct Hooks;
    std::unique_ptr<Hooks> hooks_;
    std::string nodeName_;
    std::shared_ptr<Monitor::PlaybackRing> ring_;
    Monitor::PlaybackRingReader reader_{};
    std::shared_ptr<OutputMeter> meter_;
    std::unique_ptr<PlayedTap> tap_;
    std::atomic<int> rate_{0};
    std::atomic<bool> formatKnown_{false};
    std::atomic<bool> shutDown_{false};
    // The next cycle's start on the steady clock, in nanoseconds; 0 until the first cycle.
    std::shared_ptr<std::atomic<std::int64_t>> nextRead_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<std::int64_t>> period_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace KaldroListen
