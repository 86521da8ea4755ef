#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Monitor/registry/MonitorRegistry.h"
#include "Platform/dispatch/DispatchTime.h"
#include "Platform/dispatch/DispatchTimer.h"
#include "Platform/network/DNSSD.h"
#include "Workstation.h"

namespace KaldroCompanion {

// The plug-in's partner on the desktop, on one registry directory: announces every current
// instance by DNS-SD on its TCP port and reports how that went in "advertiser.json"; carries
// out the phones' command files on the workstation and answers each with a result file; keeps
// "song.json" fresh with what the workstation knows. Announcing runs on one queue, the
// workstation on another, so a slow workstation never delays the advertiser status; their clocks
// are the queues'.
class Companion : public std::enable_shared_from_this<Companion> {
  public:
    using State = Monitor::MonitorRegistry::AdvertiserStatus::State;

    struct Collaborators {
        std::shared_ptr<Platform::DispatchQueue> queue;
        std::shared_ptr<Platform::DispatchQueue> workQueue;  // commands and song; null: `queue`
        std::filesystem::path registry;
        std::shared_ptr<Platform::DNSSD> dnssd;  // null: no DNS-SD on this machine
        std::shared_ptr<Workstation> workstation;
        std::optional<std::string> appPath;     // the application bundle it runs from
        std::optional<std::string> webAddress;  // the listening page's, when it is served
        // One line about trouble, said once until the trouble changes (standard error).
        std::function<void(const std::string&)> report;
    };

    static constexpr double advertiseInterval = 2.0;  // the plug-in wants at least every 5 s
    static constexpr double commandInterval = 0.1;
    static constexpr double songInterval = 2.0;    // "song.json" counts as current for 30 s
    static constexpr double retryInterval = 10.0;  // a failed registration is tried again
    // How long dropped command files stay in the status's trouble, so that a reader sees them.
    static constexpr double troubleShown = 10.0;
    // A result nobody took within the longest command time-out never will be.
    static constexpr double resultLifetime = 960.0;
    static constexpr const char* serviceType = "_kaldro-mon._tcp";

    static std::shared_ptr<Companion> make(Collaborators collaborators);
    ~Companion();
    Companion(const Companion&) = delete;
    Companion& operator=(const Companion&) = delete;

    // Any thread. `start` advertises at once, then on its intervals. `stop` withdraws every
    // service, leaves an advertiser status that is already stale (so that a plug-in launches a
    // companion again at once) and retires its song file; `whenStopped` runs once both queues
    // have finished doing so. `handingOver`: another companion serves the registry now, so the
    // files are its own and stay as they are.
    void start();
    void stop(std::function<void()> whenStopped = {}, bool handingOver = false);

  private:
    struct Announcement {
        std::string signature;  // what was published: port and TXT fields
        std::unique_ptr<Platform::DNSSD::Registration> registration;
        Monitor::MonitorRegistry::AdvertiserStatus::Entry entry;
        Platform::DispatchTime
            retryAt;  // when failed; monotonic, as wall-clock steps must not delay it
    };

    explicit Companion(Collaborators collaborators);
    void advertise();
    void announce(const Monitor::MonitorRegistry::Instance& instance);
    Announcement* announcement(const std::string& id, const std::string& signature);
    void answerCommands();
    void publishSong();
    void retireSong();
    bool registryPresent();
    void removeUntakenResults(double now);
    Monitor::MonitorRegistry::AdvertiserStatus status(double now) const;
    void say(const std::string& topic, const std::optional<std::string>& line);

    const Collaborators c_;
    const std::shared_ptr<Platform::DispatchQueue> work_;
    // On the queue only.
    std::map<std::string, Announcement> announced_;  // by instance ID
    // What is wrong now, by topic: the last line said, and the status's "trouble".
    std::map<std::string, std::string> said_;
    std::unique_ptr<Platform::DispatchTimer> advertising_, commands_, song_;
    bool running_ = false;
    // On the work queue only.
    bool workRunning_ = false;
    bool songWritten_ = false;
    std::optional<double> droppedAt_;                  // when command files were last dropped
    std::map<Platform::UUID, double> resultsWritten_;  // when, by command ID
};

}  // namespace KaldroCompanion
