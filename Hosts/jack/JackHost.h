#pragma once

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "HostTransport.h"
#include "KALDROMonitorAU/AudioUnitViewController.h"
#include "Platform/ui/RunLoop.h"
#include "UnitRenderer.h"

namespace KaldroHosts {

// What the JACK transport says as a position: bars and beats counted from 0, and only when a
// timebase master gives them (absent tempo then).
Position positionFromJack(const jack_position_t& position, jack_transport_state_t state);

// The audio unit as a JACK client: stereo in and out ports passing through the unit, the JACK
// transport (with bars and beats when a timebase master gives them) as its transport. The
// process callback allocates, locks and calls into the system not at all. Main thread only,
// but for `serverGone`.
class JackHost {
  public:
    struct Options {
        std::string clientName = "kaldro-monitor";
        std::optional<std::string> server;  // absent: JACK's default
        // Our port ("in_l", "in_r", "out_l", "out_r") and the port it is wired to.
        std::vector<std::pair<std::string, std::string>> connections;
        // Told, from JACK's thread, when the server goes away.
        std::function<void()> onServerGone;
    };

    // Fails with one line for the user. `link`: absent for production.
    static tl::expected<std::unique_ptr<JackHost>, std::string> open(
        Options options,
        std::optional<KALDROMonitorAU::MonitorLinkController::Collaborators> link = std::nullopt);
    ~JackHost();
    JackHost(const JackHost&) = delete;
    JackHost& operator=(const JackHost&) = delete;

    const std::shared_ptr<KALDROMonitorAU::AudioUnitViewController>& controller() const {
        return controller_;
    }
    Platform::UI::RunLoop& loop() { return loop_; }
    std::string portName(const std::string& shortName) const;
    bool serverGone() const { return serverGone_.load(); }

  private:
    JackHost() = default;
    static int process(jack_nframes_t frames, void* self);
    static void shutdown(jack_status_t, const char*, void* self);
    void readTransport();

    Options options_;
    Platform::UI::RunLoop loop_;
    std::shared_ptr<KALDROMonitorAU::AudioUnitViewController> controller_;
    std::shared_ptr<KALDROMonitorAU::MonitorAudioUnit> unit_;
    bool waitsForLink_ = false;  // the production link, on its own threads
    std::shared_ptr<HostTransport> transport_;
    std::unique_ptr<UnitRenderer> renderer_;
    jack_client_t* client_ = nullptr;
    std::array<jack_port_t*, 2> inputs_{};
    std::array<jack_port_t*, 2> outputs_{};
    std::array<const float*, 2> inputBuffers_{};
    std::array<float*, 2> outputBuffers_{};
    std::atomic<bool> serverGone_{false};
    bool active_ = false;
};

}  // namespace KaldroHosts
