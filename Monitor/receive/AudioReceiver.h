#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Monitor/audio/DatagramCipher.h"
#include "Monitor/control/ControlRecords.h"
#include "Monitor/receive/DriftControl.h"
#include "Monitor/receive/DriftResampler.h"
#include "Monitor/receive/JitterBuffer.h"
#include "Monitor/receive/LevelHistory.h"
#include "Monitor/receive/PlaybackRing.h"
#include "Monitor/receive/SongWaveform.h"
#include "Monitor/receive/TransportTimeline.h"
#include "Platform/crypto/HMACSHA256.h"
#include "Platform/crypto/SymmetricKey.h"
#include "Platform/dispatch/DispatchRuntime.h"
#include "Platform/dispatch/DispatchTimer.h"
#include "Platform/network/Network.h"

namespace Monitor {

// The phone's side of the audio stream: subscribes to the plug-in's sender over one UDP flow
// and renews the subscription every second, authenticates every packet, feeds the jitter
// buffer, keeps the playback ring topped up (30 ms every 5 ms unless the `Config` says
// otherwise), meters what it plays, places it on the song's timeline, asks for lost packets
// through `sendNack`, and reports its state and statistics. Everything but `playState` runs on
// its own serial queue.
class AudioReceiver : public std::enable_shared_from_this<AudioReceiver> {
  public:
    struct State {
        enum class Case { failed, connecting, subscribed, stopped };
        Case kind = Case::connecting;
        std::string message;  // failed only
        static State failed(std::string message) { return {Case::failed, std::move(message)}; }
        friend bool operator==(const State&, const State&) = default;
    };

    struct Stats {
        std::uint64_t packetsReceived = 0;
        std::uint64_t duplicates = 0;
        std::uint64_t late = 0;
        std::uint64_t rejected = 0;
        std::uint64_t gapFrames = 0;
        std::uint64_t skippedFrames = 0;
        std::uint64_t trimmedFrames = 0;
        std::uint64_t waitingFrames = 0;
        std::uint64_t nacksSent = 0;
        // Frames the output asked the playback ring for and found missing.
        std::uint64_t underrunFrames = 0;
        double bufferedMilliseconds = 0;
        bool isPlaying = false;
        std::optional<double> secondsSinceLastPacket;
        // The sender's clock against the output's, once drift control has settled; and
        // whether the stream is being resampled to follow it.
        std::optional<double> driftPpm;
        std::optional<double> driftOffsetMs;  // the latency's stray from where it settled
        bool resampling = false;
        friend bool operator==(const Stats&, const Stats&) = default;
    };

    struct PlayState {
        std::optional<std::int64_t> songSample;
        bool logicPlaying = false;
        friend bool operator==(const PlayState&, const PlayState&) = default;
    };

    using SendNack = std::function<void(std::uint32_t streamID, std::vector<std::uint32_t>)>;
    using OnUpdate = std::function<void(const State&, const Stats&)>;

    // Every figure the receiver runs by. The defaults suit a receiver that knows nothing of
    // its output (a phone's audio callback): a 30 ms ring topped up every 5 ms on top of the
    // jitter target, NACKs on the 20 ms tick at most twice. An owner that knows its output's
    // period and the network tunes them.
    struct Config {
        double maxLatencyMs = 250;  // the jitter buffer skips ahead above this
        std::int64_t maxNackAttempts = 2;
        double crossfadeMs = 2.7;              // across a skip or trim
        double ringGoalMs = 30;                // the ring is topped up to this much audio…
        std::int64_t ringGoalMinFrames = 256;  // …and at least this many frames
        // With a known output period: the ring's goal is that period and this much more, and
        // the pump runs at least twice a period.
        double periodSpareMs = 10;
        double pumpIntervalMs = 5;
        double housekeepingIntervalMs = 20;  // NACKs (untimed), renewals and reports
        std::int64_t nackLimit = 64;         // sequences per NACK
        double renewalMs = 1000;
        double reportMs = 500;
        // Present: a gap is asked for as soon as it is seen (held back `nackHoldBackMs` so a
        // burst's gaps share one message) and again each measured round trip plus this
        // margin, for as long as an answer can come before the packet plays.
        std::optional<double> nackRetryMarginMs;
        double nackHoldBackMs = 0.5;
        // The ring's audio counts inside the target latency: the jitter buffer keeps the
        // target less the ring's goal (at least `minimumJitterMs`), not the whole target.
        bool ringInsideTarget = false;
        double minimumJitterMs = 5;
        // Top the ring up as each packet arrives, the timer only covering a silent network:
        // one wake-up where there were two. With a known period the timer then runs every
        // period or spare, whichever is shorter, but no more often than every half spare.
        bool pumpOnArrival = false;
        // Present, with a known period and an output that says when it next reads
        // (`Configuration::outputNextRead`): the ring is topped up this long before each read
        // (a quarter of the period when that is longer), to the period and `readSpareMs`, and
        // arrivals no longer pump; each start is placed so that its frames play
        // `targetLatencyMs` after their block arrived. Until the output says, the timer.
        std::optional<double> pumpLeadMs;
        double readSpareMs = 1.5;
        // Follow the sender's clock: resample by the few hundred parts per million two clocks
        // differ by, so the latency neither walks nor needs trimming. Bit for bit while the
        // two agree within the dead band.
        bool driftControl = false;
        DriftControl::Config drift{};
        friend bool operator==(const Config&, const Config&) = default;
    };

    struct Configuration {
        std::string host;
        std::uint16_t port = 0;
        std::uint32_t streamID = 0;
        std::uint32_t sampleRate = 48000;
        // A session key for version 1, or version 2's keys.
        DatagramKeys key;
        std::shared_ptr<PlaybackRing> ring;
        double targetLatencyMs = 60;
        std::optional<double> trimSlackMs;
        double trimWindowMs = 2000;
        std::shared_ptr<SongWaveform> song;  // continued when its rate matches
        SendNack sendNack;
        OnUpdate onUpdate;
        // The highest subscribe counter an earlier receiver of the same stream and key sent
        // (its `counterSent()`): the sender keeps each phone's highest counter, so this one goes
        // on above it instead of being refused as a replay.
        std::uint64_t counterSent = 0;
        // The frames the output takes from the ring at once, when the receiver's owner knows
        // them (a sound server's period, which may change while running). The ring's goal then
        // covers a whole period and a pump's worth more; absent: the 30 ms goal.
        std::function<std::int64_t()> outputPeriodFrames = nullptr;
        Config config{};
        // When the output next reads the ring, on the runtime's monotonic clock in
        // nanoseconds, as its sound server predicts it (absent until it says): with
        // `Config::pumpLeadMs`, the ring is topped up just before. Called on the queue.
        std::function<std::optional<std::int64_t>()> outputNextRead = nullptr;
    };

    struct Environment {
        std::shared_ptr<Platform::DispatchRuntime> runtime;
        std::shared_ptr<Platform::Network> network;
        std::string identifierPrefix;  // empty: the build's setting
    };

    static constexpr std::int64_t levelCapacity = 500;  // bins of 20 ms: 10 s
    static constexpr std::int64_t songMaxSeconds = 1800;

    // Nothing starts yet.
    static std::shared_ptr<AudioReceiver> make(Configuration configuration,
                                               Environment environment);

    // Asynchronous on the queue.
    void start();
    void stop();
    // As `stop`, then `stopped` runs once the unsubscribe has left (at once when there was
    // nothing to unsubscribe): a caller closing its control connection next must not let the
    // plug-in hear of that first.
    void stop(std::function<void()> stopped);
    void setMode(MonitorMode mode);
    // A round trip measured on the control connection: timed NACKs use it until answered
    // requests measure their own.
    void seedRoundTrip(double seconds);
    void addTransport(const Transport& transport);
    // Any thread.
    PlayState playState() const;
    // The highest counter this receiver has put in a subscribe or unsubscribe datagram.
    std::uint64_t counterSent() const { return counterSent_.load(std::memory_order_acquire); }

    const std::shared_ptr<LevelHistory>& levels() const { return levels_; }
    const std::shared_ptr<SongWaveform>& song() const { return song_; }
    std::uint32_t streamID() const { return configuration_.streamID; }
    std::uint32_t sampleRate() const { return configuration_.sampleRate; }
    double targetLatencyMs() const { return configuration_.targetLatencyMs; }
    const std::shared_ptr<Platform::DispatchQueue>& queue() const { return queue_; }
    // The ring holds this many frames after each pump: 30 ms, at least 256; with a known
    // output period, at least that period and 10 ms more (the config's figures); with pumps
    // timed to the output's reads, that period and `readSpareMs`.
    std::int64_t goalFrames() const;
    // The jitter buffer's own target: the whole target, or with the ring inside it, the
    // target less the ring's goal at the start.
    std::int64_t jitterTargetFrames() const;
    const Config& config() const { return configuration_.config; }
    // On the queue: the jitter buffer and the drift control, for tests and statistics.
    const JitterBuffer& jitter() const { return jitter_; }
    const std::optional<DriftControl>& drift() const { return drift_; }

  private:
    AudioReceiver(Configuration configuration, Environment environment);

    void startOnQueue();
    void stopOnQueue(std::function<void()> stopped = nullptr);
    void connectionState(const Platform::NWUDPConnection::State& state);
    void sendSubscribe();
    void armReceive();
    void process(const Platform::Bytes& datagram);
    void pump();
    void startPumpTimer();
    // The output's next read that no pump has served yet, on the steady clock in
    // nanoseconds; absent without a lead, a period or a fresh prediction.
    std::optional<std::int64_t> upcomingRead() const;
    void armReadPump();
    std::int64_t currentPeriodNanoseconds() const;
    // The pump's lead before a read: `pumpLeadMs`, or a quarter of a longer period.
    std::int64_t readLeadNanoseconds(std::int64_t periodNs) const;
    void readPump();
    // Before a start's first pull: where to begin so that it plays the target after arriving.
    // False once it has pulled (or without a packet yet).
    bool placeStart(std::int64_t readAt);
    void housekeeping();
    void sendNacks();
    void writeToRing(const float* stereo, std::int64_t frames);
    void armNacks();
    double seconds() const;
    void report(bool force);

    Configuration configuration_;
    Environment environment_;
    std::shared_ptr<Platform::DispatchQueue> queue_;
    DatagramCipher audio_;
    DatagramCipher subscribe_;
    std::shared_ptr<LevelHistory> levels_;
    std::shared_ptr<SongWaveform> song_;

    // On the queue.
    std::shared_ptr<Platform::NWUDPConnection> connection_;
    JitterBuffer jitter_;
    MonitorMode mode_ = MonitorMode::stereo;
    State state_;
    std::uint64_t counter_ = 0;
    std::atomic<std::uint64_t> counterSent_{0};  // written on the queue, read anywhere
    Stats stats_;
    std::optional<Platform::DispatchTime> lastPacketAt_;
    std::unique_ptr<Platform::DispatchTimer> pumpTimer_, housekeepingTimer_;
    std::shared_ptr<Platform::DispatchTimerSource> nackSource_;  // timed NACKs
    // Pumps timed to the output's reads: the one armed for, the last served.
    std::shared_ptr<Platform::DispatchTimerSource> readPumpSource_;
    std::optional<std::int64_t> readPumpArmedFor_, servedRead_;
    std::atomic<bool> timed_{false};  // written on the queue
    std::uint64_t underrunSeen_ = 0;  // the ring's underrun count at the last pump
    bool placed_ = false;             // this start was placed by a timed pump
    // The newest run of packets that came together: its first position and when it came.
    std::optional<std::uint64_t> burstStart_;
    std::optional<Platform::DispatchTime> burstAt_;
    std::optional<double> nackArmedFor_;
    std::optional<DriftControl> drift_;
    std::unique_ptr<DriftResampler> resampler_;  // made when first needed
    bool resampling_ = false;
    std::vector<float> resampled_;
    Stats lastReported_;
    std::optional<State> lastState_;
    bool running_ = false;
    std::int64_t ticks_ = 0;
    LevelAccumulator meter_;
    TransportTimeline timeline_;

    mutable std::mutex playLock_;
    PlayState play_;  // guarded by playLock_
};

}  // namespace Monitor
