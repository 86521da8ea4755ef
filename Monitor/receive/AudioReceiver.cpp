#include "Monitor/receive/AudioReceiver.h"

#include <algorithm>
#include <cmath>

#include "KaldroBuildSettings.h"
#include "Monitor/audio/AudioPacket.h"
#include "Monitor/audio/AudioSubscribe.h"

namespace Monitor {

namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds milliseconds(double ms) {
    return Platform::seconds(ms / 1000);
}

// Housekeeping ticks between two renewals or two reports.
std::int64_t ticksPer(double ms, const AudioReceiver::Config& config) {
    return std::max<std::int64_t>(
        1, std::llround(ms / std::max(config.housekeepingIntervalMs, 0.001)));
}

std::int64_t ringGoal(const AudioReceiver::Configuration& c) {
    const auto& config = c.config;
    const auto goal = std::max<std::int64_t>(
        static_cast<std::int64_t>(std::floor(c.sampleRate * config.ringGoalMs / 1000)),
        config.ringGoalMinFrames);
    if (!c.outputPeriodFrames) return goal;
    // A period taken at once must find the ring full enough for all of it, with the spare.
    // It then needs no more than that: the period decides, not the 30 ms for an unknown one.
    const auto period = c.outputPeriodFrames();
    if (period <= 0) return goal;
    return std::max(
        config.ringGoalMinFrames,
        period + static_cast<std::int64_t>(std::floor(c.sampleRate * config.periodSpareMs / 1000)));
}

std::int64_t jitterTarget(const AudioReceiver::Configuration& c) {
    const auto whole = std::max<std::int64_t>(
        static_cast<std::int64_t>(std::llround(c.targetLatencyMs / 1000 * c.sampleRate)), 1);
    if (!c.config.ringInsideTarget) return whole;
    const auto floor = std::max<std::int64_t>(
        static_cast<std::int64_t>(std::llround(c.config.minimumJitterMs / 1000 * c.sampleRate)), 1);
    // A frame that has arrived also waits for the output's next read, half a period on
    // average: the buffers keep that much less than the target, as long as the jitter buffer
    // still has a period and its floor for the pull that follows a read.
    const auto period =
        c.outputPeriodFrames ? std::max<std::int64_t>(c.outputPeriodFrames(), 0) : 0;
    const auto rest = whole - ringGoal(c);
    return std::max({rest - period / 2, std::min(rest, period + floor), floor});
}

JitterBuffer::Config jitterConfig(const AudioReceiver::Configuration& c) {
    const auto& config = c.config;
    auto made = JitterBuffer::Config::fromMilliseconds(
        c.targetLatencyMs, c.sampleRate, config.maxLatencyMs, config.maxNackAttempts, c.trimSlackMs,
        c.trimWindowMs, config.crossfadeMs);
    made.targetLatencyFrames = jitterTarget(c);
    made.maxLatencyFrames = std::max(*made.maxLatencyFrames, made.targetLatencyFrames + 1);
    if (config.nackRetryMarginMs) made.nack.retryMarginSeconds = *config.nackRetryMarginMs / 1000;
    return made;
}

Platform::Bytes subscribeDatagram(AudioSubscribe::Kind kind, std::uint32_t streamID,
                                  std::uint64_t counter, const DatagramCipher& cipher) {
    const auto encoded = AudioSubscribe{kind, streamID, counter}.encoded(cipher);
    return Platform::Bytes(encoded.begin(), encoded.end());
}

}  // namespace

std::shared_ptr<AudioReceiver> AudioReceiver::make(Configuration configuration,
                                                   Environment environment) {
    return std::shared_ptr<AudioReceiver>(
        new AudioReceiver(std::move(configuration), std::move(environment)));
}

AudioReceiver::AudioReceiver(Configuration configuration, Environment environment)
    : configuration_(std::move(configuration)),
      environment_(std::move(environment)),
      queue_(environment_.runtime->makeQueue(
          (environment_.identifierPrefix.empty()
               ? std::string(Kaldro::BuildSettings::identifierPrefix)
               : environment_.identifierPrefix) +
          ".kaldro.monitor.receive")),
      audio_(DatagramCipher::audio(configuration_.key)),
      subscribe_(DatagramCipher::subscribe(configuration_.key)),
      levels_(std::make_shared<LevelHistory>(levelCapacity)),
      song_(configuration_.song && configuration_.song->sampleRate() ==
                                       static_cast<std::int64_t>(configuration_.sampleRate)
                ? configuration_.song
                : std::make_shared<SongWaveform>(configuration_.sampleRate, songMaxSeconds)),
      jitter_(jitterConfig(configuration_)),
      counterSent_(configuration_.counterSent),
      drift_(configuration_.config.driftControl
                 ? std::optional<DriftControl>(
                       DriftControl(configuration_.config.drift, configuration_.sampleRate))
                 : std::nullopt),
      // Level bins of 20 ms.
      meter_(configuration_.sampleRate < 50 ? 1 : configuration_.sampleRate / 50) {}

std::int64_t AudioReceiver::goalFrames() const {
    // Topped up just before each read, the ring needs only that read and a little more.
    const auto period = timed_.load(std::memory_order_relaxed) && configuration_.outputPeriodFrames
                            ? configuration_.outputPeriodFrames()
                            : 0;
    if (period > 0) {
        return period + std::llround(configuration_.config.readSpareMs / 1000 *
                                     static_cast<double>(configuration_.sampleRate));
    }
    return ringGoal(configuration_);
}

std::int64_t AudioReceiver::currentPeriodNanoseconds() const {
    const auto period = configuration_.outputPeriodFrames ? configuration_.outputPeriodFrames() : 0;
    if (period <= 0 || configuration_.sampleRate == 0) return 0;
    return period * 1'000'000'000 / configuration_.sampleRate;
}

std::int64_t AudioReceiver::readLeadNanoseconds(std::int64_t periodNs) const {
    // A long period takes longer to pull and resample, and leaves more room before its read.
    return std::max<std::int64_t>(
        milliseconds(configuration_.config.pumpLeadMs.value_or(0)).count(), periodNs / 4);
}

std::optional<std::int64_t> AudioReceiver::upcomingRead() const {
    if (!configuration_.config.pumpLeadMs || !configuration_.outputNextRead) return std::nullopt;
    const auto periodNs = currentPeriodNanoseconds();
    if (periodNs <= 0) return std::nullopt;
    const auto at = configuration_.outputNextRead();
    if (!at) return std::nullopt;
    const auto leadNs = readLeadNanoseconds(periodNs);
    const auto now = static_cast<std::int64_t>(queue_->now().nanoseconds);
    // A prediction far from now is stale (the output has stopped) or on another clock.
    if (*at < now - 2 * periodNs || *at > now + 4 * periodNs + leadNs) return std::nullopt;
    auto read = *at;
    // A read already under way or served is followed by one a period later; a prediction
    // that moved by less than half a period is the same read.
    while (read <= now || (servedRead_ && read <= *servedRead_ + periodNs / 2)) read += periodNs;
    return read;
}

void AudioReceiver::armReadPump() {
    if (!running_ || !readPumpSource_) return;
    const auto read = upcomingRead();
    if (!read) {
        if (timed_.exchange(false)) startPumpTimer();
        readPumpArmedFor_.reset();
        return;
    }
    if (!timed_.exchange(true)) pumpTimer_.reset();
    if (readPumpArmedFor_ == read) return;
    readPumpArmedFor_ = read;
    const auto at = *read - readLeadNanoseconds(currentPeriodNanoseconds());
    readPumpSource_->arm(
        Platform::DispatchTime{static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0))});
}

void AudioReceiver::readPump() {
    if (!running_) return;
    readPumpArmedFor_.reset();
    const auto read = upcomingRead();
    const auto leadNs = readLeadNanoseconds(currentPeriodNanoseconds());
    const auto now = static_cast<std::int64_t>(queue_->now().nanoseconds);
    if (read && *read - leadNs > now) {
        // The output's prediction moved later: wait for it.
        armReadPump();
        return;
    }
    if (jitter_.state() != JitterBuffer::State::playing) {
        placed_ = false;
    } else if (!placed_) {
        placed_ = read && placeStart(*read);
    } else if (const auto underrun = configuration_.ring->underrunFrames();
               underrun > underrunSeen_) {
        // The output played silence where the ring ran short, and the stream fell behind by
        // as much: it catches up, so that the latency stays where the start placed it.
        jitter_.dropAhead(static_cast<std::int64_t>(underrun - underrunSeen_));
    }
    pump();
    if (read) servedRead_ = *read;
    armReadPump();
}

bool AudioReceiver::placeStart(std::int64_t readAt) {
    if (!burstStart_ || !burstAt_) return false;
    // The frame read at `readAt` is the one that came the target before it: frames within a
    // block arrive together but follow each other at the stream's rate from its first.
    const double rate = configuration_.sampleRate;
    const double sinceArrival =
        static_cast<double>(readAt - static_cast<std::int64_t>(burstAt_->nanoseconds)) / 1e9;
    const auto offset = std::llround((sinceArrival - configuration_.targetLatencyMs / 1000) * rate);
    // What the ring already holds (silence while buffering) is read first.
    const auto start =
        static_cast<std::int64_t>(*burstStart_) + offset + configuration_.ring->queuedFrames();
    if (start < 0) {
        // Earlier than the stream's first frame: the silence before it goes into the ring,
        // which is read first, and the stream starts at its beginning.
        if (!jitter_.placeStart(0)) return false;
        resampled_.assign(static_cast<std::size_t>(-start) * 2, 0.0f);
        configuration_.ring->write(resampled_.data(), -start);
        return true;
    }
    return jitter_.placeStart(static_cast<std::uint64_t>(start));
}

std::int64_t AudioReceiver::jitterTargetFrames() const {
    return jitterTarget(configuration_);
}

double AudioReceiver::seconds() const {
    return static_cast<double>(queue_->now().nanoseconds) / 1e9;
}

void AudioReceiver::start() {
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->startOnQueue();
    });
}

void AudioReceiver::stop() {
    stop(nullptr);
}

void AudioReceiver::stop(std::function<void()> stopped) {
    queue_->async([weak = weak_from_this(), stopped = std::move(stopped)]() mutable {
        if (auto self = weak.lock()) return self->stopOnQueue(std::move(stopped));
        if (stopped) stopped();
    });
}

void AudioReceiver::setMode(MonitorMode mode) {
    queue_->async([weak = weak_from_this(), mode] {
        if (auto self = weak.lock()) self->mode_ = mode;
    });
}

void AudioReceiver::seedRoundTrip(double seconds) {
    queue_->async([weak = weak_from_this(), seconds] {
        if (auto self = weak.lock()) self->jitter_.nacks().seedRoundTrip(seconds);
    });
}

void AudioReceiver::addTransport(const Transport& transport) {
    queue_->async([weak = weak_from_this(), transport] {
        auto self = weak.lock();
        if (!self) return;
        self->timeline_.add({transport.streamPosition, transport.songSample, transport.isPlaying});
        std::lock_guard guard(self->playLock_);
        self->play_.logicPlaying = transport.isPlaying;
        if (!transport.isPlaying) self->play_.songSample = transport.songSample;
    });
}

AudioReceiver::PlayState AudioReceiver::playState() const {
    std::lock_guard guard(playLock_);
    return play_;
}

void AudioReceiver::startOnQueue() {
    if (running_) return;
    running_ = true;
    connection_ = environment_.network->makeUDPConnection(
        Platform::NWEndpoint::hostPort(configuration_.host, configuration_.port));
    connection_->setStateUpdateHandler([weak = weak_from_this(), flow = std::weak_ptr(connection_)](
                                           const Platform::NWUDPConnection::State& state) {
        auto self = weak.lock();
        if (!self || !self->connection_ || self->connection_ != flow.lock()) return;
        self->connectionState(state);
    });
    connection_->start(queue_);
    armReceive();
    const auto weak = weak_from_this();
    const auto& config = configuration_.config;
    startPumpTimer();
    if (config.pumpLeadMs) {
        readPumpSource_ = queue_->makeTimerSource([weak] {
            if (auto self = weak.lock()) self->readPump();
        });
    }
    const auto tick =
        std::max<std::chrono::nanoseconds>(milliseconds(config.housekeepingIntervalMs), 1ms);
    housekeepingTimer_ =
        std::make_unique<Platform::DispatchTimer>(queue_, tick, tick, tick / 4, [weak] {
            if (auto self = weak.lock()) self->housekeeping();
        });
    if (config.nackRetryMarginMs) {
        nackSource_ = queue_->makeTimerSource([weak] {
            if (auto self = weak.lock()) {
                self->nackArmedFor_.reset();
                self->sendNacks();
                self->armNacks();
            }
        });
    }
}

void AudioReceiver::startPumpTimer() {
    const auto weak = weak_from_this();
    const auto& config = configuration_.config;
    auto pumpInterval = milliseconds(config.pumpIntervalMs);
    if (configuration_.outputPeriodFrames && configuration_.sampleRate > 0) {
        // Twice a period: the ring is topped up again soon after the output has taken one.
        const auto period = configuration_.outputPeriodFrames();
        const double periodSeconds =
            static_cast<double>(period) / static_cast<double>(configuration_.sampleRate);
        if (period > 0 && config.pumpOnArrival) {
            // Arrivals pump; the timer only has to come before the spare runs out once they
            // stop (within half of it, whatever the phase), or before a period has gone.
            const double spareSeconds = config.periodSpareMs / 1000;
            pumpInterval = Platform::seconds(
                std::max(std::min(periodSeconds, spareSeconds), spareSeconds / 2));
        } else if (period > 0) {
            pumpInterval = std::min(pumpInterval, Platform::seconds(periodSeconds / 2));
        }
    }
    pumpInterval = std::max<std::chrono::nanoseconds>(pumpInterval, 500us);
    pumpTimer_ = std::make_unique<Platform::DispatchTimer>(
        queue_, pumpInterval, pumpInterval,
        std::min<std::chrono::nanoseconds>(pumpInterval / 5, 1ms), [weak] {
            if (auto self = weak.lock()) self->pump();
        });
}

void AudioReceiver::connectionState(const Platform::NWUDPConnection::State& state) {
    if (!running_) return;
    using Case = Platform::NWUDPConnection::State::Case;
    switch (state.kind) {
        case Case::ready:
            state_ = {State::Case::subscribed, {}};
            sendSubscribe();
            report(true);
            break;
        case Case::waiting:
        case Case::failed:
            // No retry here: the owner decides whether to start over.
            state_ = State::failed(state.error ? Platform::describeNetworkError(*state.error)
                                               : std::string("connection failed"));
            report(true);
            break;
        default:
            break;
    }
}

void AudioReceiver::sendSubscribe() {
    if (!running_ || !connection_) return;
    // Above every counter sent before, the last unsubscribe's included: the sender remembers.
    counter_ = std::max(counter_, counterSent()) + 1;
    counterSent_.store(counter_, std::memory_order_release);
    connection_->send(subscribeDatagram(AudioSubscribe::Kind::subscribe, configuration_.streamID,
                                        counter_, subscribe_),
                      nullptr);
}

void AudioReceiver::armReceive() {
    connection_->receiveMessage(
        [weak = weak_from_this(), flow = std::weak_ptr(connection_)](
            Platform::Bytes datagram, const std::optional<Platform::NWError>& error) {
            auto self = weak.lock();
            if (!self || !self->running_ || !self->connection_ || self->connection_ != flow.lock())
                return;
            if (!datagram.empty()) self->process(datagram);
            // On an error receiving stops; the state handler reports the failure.
            if (!error) self->armReceive();
        });
}

void AudioReceiver::process(const Platform::Bytes& datagram) {
    auto packet = AudioPacket::decode(datagram, audio_);
    if (!packet) {
        ++stats_.rejected;
        return;
    }
    if (packet->streamID != configuration_.streamID) return;
    const auto now = queue_->now();
    // Packets a block's render publishes together come within a fraction of a millisecond;
    // the first of a new run marks when its block's first frame was there.
    if (!packet->flags.contains(AudioPacket::Flags::retransmit) &&
        (!lastPacketAt_ || now - *lastPacketAt_ > 1ms || !burstStart_)) {
        burstStart_ = packet->samplePosition;
        burstAt_ = now;
    }
    lastPacketAt_ = now;
    if (nackSource_) jitter_.noteArrival(*packet, seconds());
    const auto result = jitter_.insert(std::move(*packet));
    if (nackSource_) armNacks();
    // With pumps timed to the output's reads, the one before the next read takes it.
    if (configuration_.config.pumpOnArrival && !timed_.load(std::memory_order_relaxed)) pump();
    switch (result) {
        case JitterBuffer::InsertResult::duplicate:
            ++stats_.duplicates;
            break;
        case JitterBuffer::InsertResult::late:
            ++stats_.late;
            break;
        case JitterBuffer::InsertResult::accepted:
        case JitterBuffer::InsertResult::restarted:
            ++stats_.packetsReceived;
            break;
    }
}

void AudioReceiver::pump() {
    if (!running_) return;
    // Until the output says when it reads, each untimed pump looks again.
    if (readPumpSource_ && !timed_.load(std::memory_order_relaxed)) armReadPump();
    auto& ring = *configuration_.ring;
    const auto goal = goalFrames();
    const auto queued = ring.queuedFrames();
    if (queued >= goal) return;
    const auto n = std::min(ring.freeFrames(), goal - queued);
    if (n < 1) return;
    const auto before = jitter_.state() == JitterBuffer::State::playing
                            ? jitter_.readPosition()
                            : std::optional<std::uint64_t>();
    auto pulled = jitter_.pull(n);
    const auto& r = pulled.report;
    stats_.gapFrames += static_cast<std::uint64_t>(r.gapFrames);
    stats_.skippedFrames += static_cast<std::uint64_t>(r.skippedFrames);
    stats_.trimmedFrames += static_cast<std::uint64_t>(r.trimmedFrames);
    stats_.waitingFrames += static_cast<std::uint64_t>(r.waitingFrames);
    const auto channels = jitter_.channels().value_or(2);
    auto& samples = pulled.samples;
    const bool hadGap = r.gapFrames > 0;

    if (before) {
        // The stream position of the first frame pulled.
        const auto start = *before + static_cast<std::uint64_t>(r.skippedFrames + r.trimmedFrames);
        for (const auto& segment : timeline_.segments(start, n)) {
            if (!segment.song) continue;
            // The song hears the stream as it is, before the listening mode.
            song_->add(*segment.song, samples.data(), samples.size(), channels, segment.offset,
                       segment.count, hadGap);
        }
        if (const auto song = timeline_.song(start + static_cast<std::uint64_t>(n) - 1)) {
            std::lock_guard guard(playLock_);
            // The song position of the frame at the ring's read head.
            play_.songSample = std::max<std::int64_t>(0, *song - (n + queued) + 1);
        }
        timeline_.prune(start);
    }

    apply(mode_, samples.data(), samples.size(), channels);
    if (channels >= 1) {
        meter_.add(samples.data(), n, channels, hadGap,
                   [this](const LevelBin& bin) { levels_->append(bin); });
    }
    if (channels == 1) {
        std::vector<float> stereo(static_cast<std::size_t>(n) * 2);
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            stereo[2 * i] = stereo[2 * i + 1] = samples[i];
        }
        writeToRing(stereo.data(), n);
    } else {
        writeToRing(samples.data(), n);
    }
    underrunSeen_ = ring.underrunFrames();
    if (!drift_) return;
    if (jitter_.state() != JitterBuffer::State::playing) {
        // A new start: the fill it settles at is measured again.
        drift_->reset();
        return;
    }
    // Whatever waits inside the resampler waits too.
    const double inside = resampling_ && resampler_ ? resampler_->delayFrames() : 0;
    drift_->observe(seconds(),
                    static_cast<double>(jitter_.bufferedFrames() + ring.queuedFrames()) + inside);
}

void AudioReceiver::writeToRing(const float* stereo, std::int64_t frames) {
    auto& ring = *configuration_.ring;
    const bool wanted = drift_ && drift_->resampling();
    if (!wanted && !resampling_) {
        ring.write(stereo, frames);
        return;
    }
    if (!resampler_) resampler_ = std::make_unique<DriftResampler>();
    resampled_.clear();
    if (wanted) {
        resampler_->setRatio(drift_->ratio());
        resampler_->process(stereo, frames, resampled_);
    } else {
        // Back to the stream as it is: what the resampler holds comes out first.
        resampler_->drain(resampled_);
        resampled_.insert(resampled_.end(), stereo, stereo + frames * 2);
    }
    resampling_ = wanted;
    ring.write(resampled_.data(), static_cast<std::int64_t>(resampled_.size() / 2));
}

void AudioReceiver::housekeeping() {
    if (!running_) return;
    ++ticks_;
    // Timed NACKs go when they are due, not on this tick.
    if (!nackSource_) sendNacks();
    const auto& config = configuration_.config;
    if (ticks_ % ticksPer(config.renewalMs, config) == 0) sendSubscribe();
    if (ticks_ % ticksPer(config.reportMs, config) == 0) report(false);
}

void AudioReceiver::sendNacks() {
    if (!running_) return;
    auto requests = jitter_.nackRequests(configuration_.config.nackLimit, seconds());
    if (requests.empty()) return;
    stats_.nacksSent += requests.size();
    if (configuration_.sendNack)
        configuration_.sendNack(configuration_.streamID, std::move(requests));
}

void AudioReceiver::armNacks() {
    if (!running_ || !nackSource_ || configuration_.config.nackLimit < 1) return;
    const auto due = jitter_.nacks().nextDue();
    if (!due) return;
    // A new gap waits the hold-back, so that the rest of a burst shares its message.
    const double now = seconds();
    const double at = std::max(*due, now + configuration_.config.nackHoldBackMs / 1000);
    if (nackArmedFor_ && *nackArmedFor_ <= at) return;
    nackArmedFor_ = at;
    nackSource_->arm(queue_->now() + Platform::seconds(at - now));
}

void AudioReceiver::report(bool force) {
    auto stats = stats_;
    stats.bufferedMilliseconds = static_cast<double>(jitter_.bufferedFrames()) /
                                 static_cast<double>(configuration_.sampleRate) * 1000;
    stats.isPlaying = jitter_.state() == JitterBuffer::State::playing;
    if (configuration_.ring) stats.underrunFrames = configuration_.ring->underrunFrames();
    if (drift_ && drift_->setpoint()) {
        // Rounded, so that a quiet stream is not reported on every tick for a changed digit.
        stats.driftPpm = std::round(drift_->estimatePpm() * 10) / 10;
        stats.driftOffsetMs = std::round(drift_->offsetFrames() /
                                         static_cast<double>(configuration_.sampleRate) * 1e4) /
                              10;
        stats.resampling = drift_->resampling();
    }
    if (lastPacketAt_)
        stats.secondsSinceLastPacket = Platform::inSeconds(queue_->now() - *lastPacketAt_);
    if (!force && stats == lastReported_ && lastState_ && *lastState_ == state_) return;
    lastReported_ = stats;
    lastState_ = state_;
    if (configuration_.onUpdate) configuration_.onUpdate(state_, stats);
}

void AudioReceiver::stopOnQueue(std::function<void()> stopped) {
    if (!running_) {
        if (stopped) stopped();
        return;
    }
    running_ = false;
    pumpTimer_.reset();
    housekeepingTimer_.reset();
    if (auto source = std::move(nackSource_)) source->cancel();
    if (auto source = std::move(readPumpSource_)) source->cancel();
    nackArmedFor_.reset();
    if (auto flow = std::move(connection_)) {
        connection_ = nullptr;
        if (state_.kind == State::Case::subscribed) {
            // Counter + 1 without keeping it: the subscription ends here.
            counterSent_.store(counter_ + 1, std::memory_order_release);
            flow->send(
                subscribeDatagram(AudioSubscribe::Kind::unsubscribe, configuration_.streamID,
                                  counter_ + 1, subscribe_),
                [flow, stopped = std::move(stopped)](const std::optional<Platform::NWError>&) {
                    flow->cancel();
                    if (stopped) stopped();
                });
            stopped = nullptr;
        } else {
            flow->cancel();
        }
    }
    state_ = {State::Case::stopped, {}};
    report(true);
    if (stopped) stopped();
}

}  // namespace Monitor
