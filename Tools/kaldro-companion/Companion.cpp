#include "Companion.h"

#include <set>

#include "Monitor/net/MonitorService.h"
#include "Monitor/pairing/SecureSession.h"
#include "Platform/foundation/FileSystem.h"
#include "Platform/network/NWError.h"

namespace KaldroCompanion {

namespace Registry = Monitor::MonitorRegistry;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

namespace {

// Turns fractional seconds into whole nanoseconds: 0.5 becomes 500,000,000.
nanoseconds after(double seconds) {
    return duration_cast<nanoseconds>(std::chrono::duration<double>(seconds));
}

// Command files waiting: the writers' temporary files, hidden, are not yet commands.
std::size_t commandFilesIn(const std::filesystem::path& registry) {
    // A registry or commands directory that cannot be opened or listed counts as no files waiting.
    const auto root = Platform::FileSystem::Directory::open(registry);
    const auto commands = root ? root->openSubdirectory("commands") : std::nullopt;
    const auto entries = commands ? commands->list() : std::nullopt;
    if (!entries) return 0;
    std::size_t count = 0;
    for (const auto& entry : *entries) {
        if (!entry.name.starts_with(".") && entry.name.ends_with(".json")) ++count;
    }
    return count;
}

}  // namespace

// The object has to be owned by a shared_ptr: start, stop and say take weak or shared references
// to it from itself.
std::shared_ptr<Companion> Companion::make(Collaborators collaborators) {
    return std::shared_ptr<Companion>(new Companion(std::move(collaborators)));
}

// work_ is chosen from c_, not from the parameter, which has been moved from by then. This needs
// c_ to be declared before work_.
Companion::Companion(Collaborators collaborators)
    : c_(std::move(collaborators)), work_(c_.workQueue ? c_.workQueue : c_.queue) {}

Companion::~Companion() = default;

void Companion::start() {
    // The weak reference lets a companion released before this block runs go without being
    // started. A second start while running does nothing.
    c_.queue->async([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self || self->running_) return;
        self->running_ = true;
        // workRunning_ is separate from running_ so that each flag is touched on its own queue and
        // needs no lock.
        self->work_->async([self] {
            self->workRunning_ = true;
            self->publishSong();
        });
        self->advertise();
        const auto every = [&](const std::shared_ptr<Platform::DispatchQueue>& queue,
                               double seconds, void (Companion::*step)()) {
            // The companion owns its timers, so their handlers hold it weakly: a strong reference
            // would be a cycle that keeps it alive until stop.
            return std::make_unique<Platform::DispatchTimer>(
                queue, after(seconds), after(seconds), after(seconds / 10), [weak, step] {
                    if (const auto companion = weak.lock()) ((*companion).*step)();
                });
        };
        self->advertising_ = every(self->c_.queue, advertiseInterval, &Companion::advertise);
        self->commands_ = every(self->work_, commandInterval, &Companion::answerCommands);
        self->song_ = every(self->work_, songInterval, &Companion::publishSong);
    });
}

// The strong reference keeps the companion alive until both blocks have run. whenStopped is called
// last, on the work queue, even if the companion was never started. With handingOver the
// advertiser and song files stay as they were last written.
void Companion::stop(std::function<void()> whenStopped, bool handingOver) {
    c_.queue->async([self = shared_from_this(), whenStopped = std::move(whenStopped), handingOver] {
        const bool wasRunning = self->running_;
        self->running_ = false;
        self->advertising_.reset();
        self->commands_.reset();
        self->song_.reset();
        self->announced_.clear();  // each registration withdrawn as it goes
        if (wasRunning && !handingOver && self->registryPresent()) {
            // Stale from the start: the plug-in sees at once that no companion serves it.
            auto status = self->status(0);
            // announced_ was cleared above, so this last status lists no entries.
            Registry::writeAdvertiser(status, self->c_.registry);
        }
        self->work_->async([self, whenStopped, handingOver] {
            if (self->workRunning_ && !handingOver) self->retireSong();
            self->workRunning_ = false;
            if (whenStopped) whenStopped();
        });
    });
}

void Companion::advertise() {
    // A step may still be queued when stop runs; this keeps it from announcing again or
    // overwriting the final status.
    if (!running_) return;
    const double now = c_.queue->wallNow();
    std::set<std::string> current;
    for (const auto& instance : Registry::readInstances(c_.registry, now)) {
        current.insert(instance.instanceID);
        announce(instance);
    }
    // Instances that went away or went stale: their services are withdrawn, their trouble gone.
    std::erase_if(announced_, [&](const auto& entry) {
        if (current.contains(entry.first)) return false;
        // The line goes before the status is built below, so the file no longer names trouble of
        // an instance that has left.
        said_.erase("dnssd:" + entry.first);
        return true;
    });

    if (!registryPresent()) return;
    // The status is built before the write, so the line about a failed write can reach the file in
    // the next round at the earliest.
    const auto written = Registry::writeAdvertiser(status(now), c_.registry);
    say("advertiser", written ? std::nullopt
                              : std::optional<std::string>("cannot write advertiser.json: " +
                                                           written.error().description()));
}

Registry::AdvertiserStatus Companion::status(double now) const {
    Registry::AdvertiserStatus status;
    status.updatedAt = now;
    status.appPath = c_.appPath;
    status.webAddress = c_.webAddress;
    for (const auto& [id, announcement] : announced_)
        status.entries.emplace(id, announcement.entry);
    for (const auto& [topic, line] : said_) status.trouble.push_back(line);
    return status;
}

void Companion::announce(const Registry::Instance& instance) {
    const auto version = std::to_string(instance.protocolVersion);
    const auto signature = std::to_string(instance.port) + "\n" + instance.deviceID + "\n" +
                           instance.deviceName + "\n" + version;
    auto& announcement = announced_[instance.instanceID];
    const bool retry = announcement.entry.state == State::failed && c_.dnssd &&
                       c_.queue->now() >= announcement.retryAt;
    if (announcement.signature == signature && !retry) return;
    announcement.signature = signature;
    announcement.registration.reset();
    announcement.entry = {State::registering, std::nullopt, std::nullopt};
    if (!c_.dnssd) {
        announcement.entry = {State::failed, std::nullopt, Platform::DNSSDError::serviceNotRunning};
        say("dnssd", "no DNS-SD on this machine: phones cannot find the plug-in");
        return;
    }
    // No name: the system names it after the computer, as the plug-in's own listener would, and
    // renames it when another instance has the name already. Phones show the TXT name.
    Platform::NWListener::Service service;
    service.type = serviceType;
    // The security version is this build's: the companion ships with the plug-in it announces,
    // and the key is only a hint (the offers decide).
    service.txtRecord = Monitor::MonitorService::txtRecordData(
        {{"id", instance.deviceID},
         {"name", instance.deviceName},
         {"v", version},
         {std::string(Monitor::MonitorService::TXTKey::securityVersion),
          std::to_string(Monitor::currentSecurityVersion)}});
    const auto id = instance.instanceID;
    announcement.registration = c_.dnssd->publish(
        service, instance.port, c_.queue,
        [weak = weak_from_this(), id,
         signature](const Platform::NWListener::RegistrationChange& change) {
            const auto self = weak.lock();
            auto* current = self ? self->announcement(id, signature) : nullptr;
            if (current == nullptr) return;
            if (change.kind == Platform::NWListener::RegistrationChange::Kind::add) {
                const auto* named = change.endpoint.asService();
                current->entry = {State::registered,
                                  named ? std::optional<std::string>(named->name) : std::nullopt,
                                  std::nullopt};
                self->say("dnssd:" + id, std::nullopt);
            } else {
                current->entry = {State::registering, std::nullopt, std::nullopt};
            }
            self->advertise();
        },
        [weak = weak_from_this(), id, signature](const Platform::NWError& error) {
            const auto self = weak.lock();
            auto* current = self ? self->announcement(id, signature) : nullptr;
            if (current == nullptr) return;
            const std::int32_t code =
                error.domain == Platform::NWError::Domain::dns ? error.code : 0;
            current->entry = {State::failed, std::nullopt, code};
            current->retryAt = self->c_.queue->now() + Platform::seconds(retryInterval);
            self->say("dnssd:" + id, "cannot announce instance " + id + ": " +
                                         Platform::explainNetworkError(error.description()));
            self->advertise();
        });
}

Companion::Announcement* Companion::announcement(const std::string& id,
                                                 const std::string& signature) {
    // A report of a registration that has since been replaced or withdrawn changes nothing.
    const auto found = announced_.find(id);
    // The pointer leads into announced_ and holds only as long as the entry stays there.
    return found != announced_.end() && found->second.signature == signature ? &found->second
                                                                             : nullptr;
}

void Companion::answerCommands() {
    if (!workRunning_) return;
    const double now = work_->wallNow();
    // Counted before the commands are taken, since taking them empties the mailbox. With 5 files
    // waiting and 3 commands returned, 2 are reported as dropped. A file arriving in between can
    // make the count the smaller one, so the comparison also guards the unsigned subtraction.
    const auto waiting = commandFilesIn(c_.registry);
    const auto commands = Registry::takeCommands(c_.registry, now);
    if (waiting > commands.size()) {
        // Taken all the same, so that the next commands still find an empty mailbox.
        say("commands", std::to_string(waiting - commands.size()) +
                            " command file(s) were damaged or stale and are dropped");
        // Each new drop restarts the time the line stays up; a round without one clears it only
        // after troubleShown seconds.
        droppedAt_ = now;
    } else if (droppedAt_ && now - *droppedAt_ >= troubleShown) {
        say("commands", std::nullopt);
        droppedAt_.reset();
    }
    for (const auto& command : commands) {
        const auto outcome = c_.workstation->carryOut(command);
        const auto written = Registry::writeResult({command.id, outcome}, c_.registry);
        if (written) {
            // Uses the time read at the start of the round, so the result's lifetime includes the
            // time spent carrying out commands.
            resultsWritten_[command.id] = now;
            say("results", std::nullopt);
        } else {
            say("results", "cannot write the result of command " + command.id.uuidString() + ": " +
                               written.error().description());
        }
    }
    // Runs in rounds without commands too, or old results would stay until the next command came.
    removeUntakenResults(now);
}

void Companion::removeUntakenResults(double now) {
    std::erase_if(resultsWritten_, [&](const auto& written) {
        if (now - written.second < resultLifetime) return false;
        // Whether the result was already taken is not looked up: removal is tried for each one
        // that is old enough, and its entry is forgotten either way.
        Registry::removeResult(written.first, c_.registry);
        return true;
    });
}

void Companion::publishSong() {
    if (!workRunning_) return;
    const auto song = c_.workstation->song();
    if (!song) {
        retireSong();
        // Having no song is no trouble, so the line of an earlier failed write is cleared as well.
        say("song", std::nullopt);
        return;
    }
    if (!registryPresent()) return;
    const auto written = Registry::writeSong(*song, c_.registry, work_->wallNow());
    // Stays true when a later write fails, because the file from an earlier one may still be there
    // to remove.
    songWritten_ = songWritten_ || written;
    say("song", written ? std::nullopt
                        : std::optional<std::string>("cannot write song.json: " +
                                                     written.error().description()));
}

void Companion::retireSong() {
    // Only a song file this companion wrote: what the workstation no longer knows is gone.
    if (!songWritten_) return;
    Registry::removeSong(c_.registry);
    // Keeps further rounds without a song from removing a file that something else may have
    // written since.
    songWritten_ = false;
}

bool Companion::registryPresent() {
    // Writing would make it again: a directory removed stays removed until a plug-in makes it.
    std::error_code error;
    // With the error code given, a failed check does not throw and counts as absent.
    const bool present = std::filesystem::exists(c_.registry, error);
    say("registry",
        present ? std::nullopt
                : std::optional<std::string>("no registry directory at " + c_.registry.string() +
                                             ": waiting for a plug-in to make it"));
    return present;
}

void Companion::say(const std::string& topic, const std::optional<std::string>& line) {
    // said_ has no lock, so a call from elsewhere is posted to the main queue and takes effect
    // later. The posted block keeps the companion alive until then.
    if (!c_.queue->isCurrent()) {
        c_.queue->async([self = shared_from_this(), topic, line] { self->say(topic, line); });
        return;
    }
    const auto previous = said_.find(topic);
    if (!line) {
        if (previous != said_.end()) said_.erase(previous);
        return;
    }
    // A fault that repeats every round is reported once. It is reported again if its text changes,
    // or if it returns after being cleared.
    if (previous != said_.end() && previous->second == *line) return;
    said_[topic] = *line;
    if (c_.report) c_.report(*line);
}

}  // namespace KaldroCompanion
