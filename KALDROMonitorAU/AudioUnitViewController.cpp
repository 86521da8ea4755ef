/*
 * Creates the audio unit and keeps the panel's model in step with it. Data flows to the model
 * through tick, which polls the unit's meter and link and, less often, the registry and the output
 * format; it flows back through callbacks that createAudioUnit installs on the model. The view is
 * built by loadView, and the timer runs between viewWillAppear and viewDidDisappear. Work handed
 * to the loop or timer holds weak references, so it does not keep the controller or unit alive.
 */
#include "KALDROMonitorAU/AudioUnitViewController.h"

#include "KALDROMonitorAU/LinkIdentity.h"
#include "KALDROMonitorAU/PanelStyle.h"
#include "Platform/foundation/ComputerName.h"
#include "Platform/foundation/UUID.h"
#include "Platform/foundation/WallClock.h"

namespace KALDROMonitorAU {

namespace Registry = Monitor::MonitorRegistry;

namespace {

// Fills in whatever the caller left out, so the constructor can dereference loop and macName and
// call wallClock unchecked. The link stays empty here; createAudioUnit chooses the production one.
AudioUnitViewController::Environment completed(AudioUnitViewController::Environment e) {
    if (!e.loop) e.loop = &Platform::UI::RunLoop::main();
    if (!e.wallClock) e.wallClock = Platform::wallClockNow;
    if (!e.registryDirectory) e.registryDirectory = [] { return Registry::defaultDirectory(); };
    if (!e.macName) e.macName = LinkIdentity::displayName(Platform::computerName());
    return e;
}

}  // namespace

std::shared_ptr<AudioUnitViewController> AudioUnitViewController::make(Environment environment) {
    return std::shared_ptr<AudioUnitViewController>(
        new AudioUnitViewController(completed(std::move(environment))));
}

// The other initialisers read environment_, so it must stay declared ahead of them in the class.
AudioUnitViewController::AudioUnitViewController(Environment environment)
    : environment_(std::move(environment)),
      loop_(*environment_.loop),
      model_(std::make_shared<MonitorPanelModel>(*environment_.macName)),
      lastTick_(environment_.wallClock()) {}

AudioUnitViewController::~AudioUnitViewController() {
    if (timer_) timer_->invalidate();
}

std::optional<std::filesystem::path> AudioUnitViewController::registryDirectory() const {
    return environment_.registryDirectory();
}

tl::expected<std::shared_ptr<MonitorAudioUnit>, Platform::Error>
AudioUnitViewController::createAudioUnit(const Platform::AudioComponentDescription& description) {
    auto made = MonitorAudioUnit::make(
        description, Platform::AudioComponentInstantiationOptionsNone,
        environment_.link ? *environment_.link
                          : MonitorLinkController::Collaborators::production());
    if (!made) return tl::unexpected(made.error());
    audioUnit_ = std::shared_ptr<MonitorAudioUnit>(std::move(*made));

    // weak_from_this works because make puts the controller in a shared_ptr; a controller created
    // any other way would get an empty pointer, and the wiring below would be skipped.
    const std::weak_ptr<AudioUnitViewController> weakSelf = weak_from_this();
    const std::weak_ptr<MonitorAudioUnit> weakUnit = audioUnit_;
    // The callbacks are installed when the loop runs this task, so until then the model has none
    // from here. If the controller or unit is gone by that time, nothing is wired.
    loop_.async([weakSelf, weakUnit] {
        const auto self = weakSelf.lock();
        const auto unit = weakUnit.lock();
        if (!self || !unit) return;
        auto& model = *self->model_;
        // The model can be shared beyond the controller, so its callbacks hold the unit weakly; a
        // strong reference would keep the unit and its link running. Once the unit is gone, a
        // click does nothing.
        model.onConfirm = [weakUnit](const Platform::UUID& peer, bool accepted) {
            if (const auto u = weakUnit.lock()) u->link().host()->confirm(peer, accepted);
        };
        model.onDisconnect = [weakUnit](const Platform::UUID& peer) {
            if (const auto u = weakUnit.lock()) u->link().host()->disconnect(peer);
        };
        model.onLaunchApp = [weakUnit] {
            if (const auto u = weakUnit.lock()) u->link().retryAppLaunch();
        };
        // Holds no reference to the unit: answers go to the registry whatever became of it.
        model.onSaveAnswer =
            [directory = self->environment_.registryDirectory,
             clock = self->environment_.wallClock](MonitorPanelModel::SaveAction action) {
                const auto dir = directory();
                if (!dir) return;
                (void)Registry::writeSaveAnswer({Platform::UUID::random(), action, clock()}, *dir);
            };
        self->refreshFormat();
    });
    return audioUnit_;
}

void AudioUnitViewController::loadView() {
    // Replaces any earlier host and its view, so a pointer obtained from view before this call
    // must no longer be used.
    host_ = std::make_unique<MonitorPluginHost>(model_, loop_, environment_.wallClock);
    preferredContentSize_ = host_->view().size();
}

Platform::UI::HostingView* AudioUnitViewController::view() {
    return host_ ? &host_->view() : nullptr;
}

void AudioUnitViewController::viewWillAppear() {
    refreshFormat();
    // Restarts the clock so that the first tick measures from now; otherwise its elapsed time
    // would include however long the panel was closed.
    lastTick_ = environment_.wallClock();
    // A repeated call without a disappearance in between would otherwise leave two timers ticking.
    if (timer_) timer_->invalidate();
    timer_ = loop_.scheduleRepeating(tickInterval, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->tick();
    });
}

void AudioUnitViewController::viewDidDisappear() {
    if (timer_) timer_->invalidate();
    // Clearing the pointer matters as well as invalidating, because timerRunning tests it for
    // null.
    timer_.reset();
}

// Passes the measured time to the level update instead of assuming 1/30 s, so late ticks are
// accounted for. The link's values are compared first, and the model's setters are called on a
// change alone.
void AudioUnitViewController::tick() {
    const double now = environment_.wallClock();
    const double elapsed = now - lastTick_;
    lastTick_ = now;
    auto& model = *model_;
    if (audioUnit_) {
        const auto peaks = audioUnit_->meter().take();
        model.updateLevels(peaks[0], peaks[1], elapsed);
        auto& link = audioUnit_->link();
        if (auto snapshot = link.host()->snapshot(); !(snapshot == model.link()))
            model.setLink(std::move(snapshot));
        if (auto advertising = link.advertising(); !(advertising == model.advertising()))
            model.setAdvertising(std::move(advertising));
        if (const bool standby = link.standbyShown(); standby != model.standby())
            model.setStandby(standby);
    } else {
        // Without a unit the levels are still updated, with silence, so the model keeps receiving
        // elapsed time.
        model.updateLevels(0, 0, elapsed);
    }
    formatTick_ += 1;
    // The counter runs from 1 to 30 and then restarts: the save prompt is read at 15 and 30, the
    // format at 30, which at 30 ticks a second gives two reads and one read a second.
    if (formatTick_ % 15 == 0) refreshSavePrompt();
    if (formatTick_ >= 30) {
        formatTick_ = 0;
        refreshFormat();
    }
}

void AudioUnitViewController::refreshFormat() {
    if (!audioUnit_) return;
    const auto& format = audioUnit_->outputBusses()[0].format();
    auto& model = *model_;
    // An empty optional means that no value has been set yet, so the first call fills it in
    // whatever the rate is.
    if (!model.sampleRate() || *model.sampleRate() != format.sampleRate)
        model.setSampleRate(format.sampleRate);
    const auto channels = static_cast<std::int64_t>(format.channelCount);
    if (!model.channels() || *model.channels() != channels) model.setChannels(channels);
    const bool isFloat = format.commonFormat == Platform::AudioCommonFormat::pcmFloat32;
    if (isFloat != model.isFloat32()) model.setIsFloat32(isFloat);
}

void AudioUnitViewController::refreshSavePrompt() {
    // Stays empty when there is no registry directory or no prompt to read, and an empty state
    // then clears a prompt the model still shows.
    std::optional<MonitorPanelModel::SavePromptState> state;
    if (const auto dir = registryDirectory())
        state = Registry::readSavePrompt(*dir, environment_.wallClock());
    const auto& current = model_->savePrompt();
    // Two absent prompts count as equal, as do two present ones with the same content; one present
    // and one absent differ.
    const bool same = (!state && !current) || (state && current && state->sameContent(*current));
    if (!same) model_->setSavePrompt(std::move(state));
}

}  // namespace KALDROMonitorAU
