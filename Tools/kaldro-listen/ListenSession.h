#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Monitor/control/ControlMessage.h"
#include "Monitor/net/MonitorPeerConnection.h"
#include "Monitor/pairing/PairingTrustStore.h"
#include "Monitor/receive/AudioReceiver.h"
#include "Platform/dispatch/DispatchRuntime.h"
#include "Platform/network/Network.h"
#include "StreamWatch.h"

namespace KaldroListen {

// One listening session with a plug-in: the control connection as the guest (pairing or
// resuming with a stored key), the audio receiver for the stream it announces, NACKs and
// transport messages passed between them. What a user must see comes out as events; how it
// ends comes out as an `Ending`. Thread-safe: its own work runs on its queue.
class ListenSession : public std::enable_shared_from_this<ListenSession> {
  public:
    struct Options {
        std::string host;  // numeric or a name
        std::uint16_t port = 0;
        std::string deviceID;    // ours, as the plug-in stores it
        std::string deviceName;  // shown on the plug-in's panel
        double latencyMs = 60;
        Monitor::MonitorMode mode = Monitor::MonitorMode::stereo;
        std::shared_ptr<Monitor::PlaybackRing> ring;
        // How long without audio, once it flowed, before the session gives up (twice as long
        // for the first audio).
        double streamPatienceSeconds = 5;
        // Pair again although a key is stored for the plug-in (the user reset it there).
        // Without it, a plug-in that cannot prove the stored key is refused: it may be another
        // program posing as it.
        bool repair = false;
        // The user compares the code on the plug-in's panel without being asked here.
        bool codeConfirmed = false;
        // How long the plug-in has to answer the opening messages (a peer that says nothing
        // is given up on then); the connection's own limit when that is shorter.
        double answerTimeoutSeconds = 30;
        // The frames the output takes at once (a JACK period, which may change), when known:
        // the playback ring then covers a whole period, and the jitter buffer's target is
        // raised above that where the given latency would not leave room for it.
        std::function<std::int64_t()> outputPeriodFrames;
        // When the output next reads, on the steady clock in nanoseconds (absent until it
        // says): the ring is then topped up just before each read.
        std::function<std::optional<std::int64_t>()> outputNextRead;
        // The receiver's figures as the library gives them (a phone's, which knows nothing of
        // its output), for comparison: the output's period and reads are not used.
        bool receiverDefaults = false;
        // Pair anew with a plug-in that speaks only security version 1, whose code a man in
        // the middle can grind; resuming such a pairing needs no permission.
        bool legacyPairing = false;
        // The highest security version to offer; 1 speaks as a phone of the first version (for
        // comparison: its audio is not encrypted).
        std::int64_t securityVersion = Monitor::currentSecurityVersion;
    };

    // The ring's spare above a known period, at least, and as much as the target leaves room
    // for, up to the most (every millisecond more is one the jitter buffer no longer has to
    // recover a burst of lost packets in); and the least the jitter buffer keeps for the
    // network when the ring takes its share of the target.
    static constexpr double periodSpareMs = 8;
    static constexpr double mostPeriodSpareMs = 10;
    static constexpr double minimumJitterMs = 10;
    // A target below two periods, the spare and that least leaves no room for them. With a
    // short period (at most `shortPeriodMs`) the ring's spare is then a period (2 ms at least)
    // and the jitter buffer keeps 2 ms, the least a listener may ask for being a period and
    // those; with a longer one the target is raised to leave room, since a sound server that
    // stalls then takes several long periods at once.
    static constexpr double lowestJitterMs = 2;
    static constexpr double shortPeriodMs = 10;
    static constexpr double comfortableTargetMs(double periodMs) {
        return 2 * periodMs + periodSpareMs + minimumJitterMs;
    }
    static constexpr double lowestSpareMs(double periodMs) { return periodMs > 2 ? periodMs : 2; }
    // Pumps timed to the output's reads come this long before each; the least target for a
    // short period is then what one read takes, the ring's spare, that lead and the jitter
    // buffer's least.
    static constexpr double pumpLeadMs = 1.5;
    static constexpr double lowestTargetMs(double periodMs) {
        return periodMs + Monitor::AudioReceiver::Config{}.readSpareMs + pumpLeadMs +
               lowestJitterMs;
    }
    static constexpr bool lowTarget(double periodMs, double targetMs) {
        return periodMs > 0 && periodMs <= shortPeriodMs &&
               targetMs < comfortableTargetMs(periodMs);
    }

    // The receiver's figures here: timed NACKs, drift control, and with a known output
    // period (`periodMs` > 0) the ring inside the target of `targetMs`.
    static Monitor::AudioReceiver::Config receiverConfig(double periodMs, double targetMs);

    // The whole target for an output that takes `periodFrames` at once (0: unknown): at least
    // the ring's goal and the jitter buffer's lowest.
    static double targetLatencyMs(double latencyMs, std::int64_t periodFrames,
                                  std::uint32_t sampleRate);

    // Why it ended, and the exit code the program returns for it.
    struct Ending {
        int exitCode = 0;
        std::string line;  // one line for the user; empty for a normal end
    };

    struct Events {
        // A new pairing's code: unless `codeConfirmed`, the session waits for `answerCode`
        // before it keeps the key or plays anything.
        std::function<void(const std::string& code)> pairingCode;
        // Trusted: whether a stored key was proven, and the security version both ends speak.
        std::function<void(bool resumed, std::int64_t securityVersion)> connected;
        std::function<void(const Monitor::StreamInfo&)> streamStarted;
        // What became of a command sent by `command`.
        std::function<void(Monitor::TransportCommand::Action, Monitor::TransportResult::Outcome)>
            commandResult;
    };

    // A snapshot for the display, any thread.
    struct View {
        Monitor::AudioReceiver::Stats stats;
        std::optional<Monitor::AudioReceiver::State> receiverState;
        std::optional<Monitor::Transport> transport;
        std::optional<double> roundTripMilliseconds;
        std::optional<Monitor::StreamInfo> stream;
        std::string peerName;
        std::int64_t securityVersion = 1;     // both ends'; 2 encrypts audio and control
        std::int64_t outputPeriodFrames = 0;  // what the output takes at once; 0: unknown
    };

    // How far the buffer may run above the target before it is trimmed back: two clocks never
    // agree, and without trimming the latency would walk by milliseconds a minute. An output
    // that takes `periodFrames` at once leaves the buffer a period fuller between its calls.
    static double trimSlackMs(double targetLatencyMs, std::int64_t periodFrames = 0,
                              std::uint32_t sampleRate = 48000) {
        const double period =
            periodFrames > 0 && sampleRate > 0
                ? static_cast<double>(periodFrames) * 1000.0 / static_cast<double>(sampleRate)
                : 0;
        return std::max(5.0, targetLatencyMs / 4) + period;
    }

    static std::shared_ptr<ListenSession> make(Options options,
                                               std::shared_ptr<Monitor::PairingTrustStore> store,
                                               std::shared_ptr<Platform::DispatchRuntime> runtime,
                                               std::shared_ptr<Platform::Network> network,
                                               Events events);
    ~ListenSession();

    void start();
    // Unsubscribes and says "bye" `byeAfterUnsubscribe` after the unsubscribe has left (or
    // after `byeAfter`, should it not leave), so that the plug-in takes the unsubscribe before
    // it drops the key: its sender reads datagrams on a thread of its own, which a busy machine
    // may hold up for a moment. Ends with exit code 0.
    void stop();
    static constexpr std::chrono::milliseconds byeAfterUnsubscribe{50};
    static constexpr std::chrono::milliseconds byeAfter{300};
    // Whether "bye" is on its way (after `stop`).
    bool saidBye() const { return saidBye_.load(); }
    void setMode(Monitor::MonitorMode mode);
    void command(Monitor::TransportCommand::Action action);
    // The user's answer to "does the plug-in's panel show this code?"; no ends the session
    // and keeps no key. Any thread.
    void answerCode(bool same);

    // Absent while running.
    std::optional<Ending> ending() const;
    View view() const;
    std::shared_ptr<Monitor::AudioReceiver> receiver() const;

  private:
    ListenSession(Options options, std::shared_ptr<Monitor::PairingTrustStore> store,
                  std::shared_ptr<Platform::DispatchRuntime> runtime,
                  std::shared_ptr<Platform::Network> network, Events events);
    Monitor::MonitorPeerConnection::Timing timing() const;
    void onEvent(const Monitor::PeerEvent& event);
    void onStatus(const Monitor::PeerInfo& info);
    void onMessage(const Monitor::ControlMessage& message);
    void startReceiver(const Monitor::StreamInfo& info);
    // `newStream`: tell the owner (a restart of the same stream does not).
    void replaceReceiver(const Monitor::StreamInfo& info, bool newStream = true);
    void startReceiverNow(const Monitor::StreamInfo& info);
    // Ends the session when the stream fails for good, stops, or never starts.
    void watch(const Monitor::AudioReceiver::State& state,
               const Monitor::AudioReceiver::Stats& stats, Platform::DispatchTime startedAt,
               const Monitor::StreamInfo& info);
    void end(int exitCode, std::string line);
    void consented();

    class HeldTrustStore;

    Options options_;
    std::shared_ptr<Monitor::PairingTrustStore> store_;
    std::shared_ptr<HeldTrustStore> held_;  // what the connection saves into
    std::shared_ptr<Platform::DispatchRuntime> runtime_;
    std::shared_ptr<Platform::Network> network_;
    Events events_;
    std::shared_ptr<Platform::DispatchQueue> queue_;
    std::shared_ptr<Monitor::MonitorPeerConnection> connection_;
    std::optional<Monitor::DatagramKeys> key_;       // on the queue
    bool wasConnected_ = false;                      // on the queue
    bool consent_ = false;                           // on the queue: the user compared the code
    bool newPairing_ = false;                        // on the queue: a code was shown
    std::optional<Monitor::StreamInfo> heldStream_;  // on the queue: waiting for consent
    std::atomic<bool> saidBye_{false};

    mutable std::mutex lock_;
    View view_;                                         // guarded by lock_
    std::shared_ptr<Monitor::AudioReceiver> receiver_;  // guarded by lock_
    std::optional<Ending> ending_;                      // guarded by lock_
    StreamWatch watch_;                                 // guarded by lock_
    Monitor::MonitorMode mode_;                         // guarded by lock_
    // Commands sent and not yet answered, oldest first; a few at most.
    std::vector<std::pair<Platform::UUID, Monitor::TransportCommand::Action>>
        pendingCommands_;  // guarded by lock_
};

}  // namespace KaldroListen
