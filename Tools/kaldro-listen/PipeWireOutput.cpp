#include "PipeWireOutput.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace KaldroListen {

struct PipeWireOutput::Hooks {
    spa_hook core{};
    spa_hook stream{};
};

namespace {

// Waits, without holding the loop, until `done` or five seconds have passed.
template <typename Done>
bool waitFor(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

tl::expected<std::unique_ptr<PipeWireOutput>, std::string> PipeWireOutput::open(
    std::shared_ptr<Monitor::PlaybackRing> ring, bool recording, const Options& options,
    std::shared_ptr<OutputMeter> meter) {
    pw_init(nullptr, nullptr);
    auto output = std::unique_ptr<PipeWireOutput>(new PipeWireOutput());
    output->hooks_ = std::make_unique<Hooks>();
    output->nodeName_ = options.nodeName;
    output->ring_ = std::move(ring);
    output->reader_ = output->ring_->reader();
    output->meter_ = std::move(meter);
    if (recording) output->tap_ = std::make_unique<PlayedTap>();

    output->loop_ = pw_thread_loop_new("kaldro-pipewire", nullptr);
    if (!output->loop_) return tl::unexpected(std::string("cannot start PipeWire's loop"));
    output->context_ = pw_context_new(pw_thread_loop_get_loop(output->loop_), nullptr, 0);
    if (!output->context_ || pw_thread_loop_start(output->loop_) != 0)
        return tl::unexpected(std::string("cannot start PipeWire's loop"));

    pw_thread_loop_lock(output->loop_);
    output->core_ = pw_context_connect(output->context_, nullptr, 0);
    bool connected = false;
    if (output->core_) {
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = &PipeWireOutput::coreError;
            return e;
        }();
        // The C API's listener macro casts in C's way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
        pw_core_add_listener(output->core_, &output->hooks_->core, &coreEvents, output.get());
#pragma GCC diagnostic pop
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = [](void* self, pw_stream_state old, pw_stream_state state,
                                 const char* error) {
                PipeWireOutput::stateChanged(self, old, state, error);
            };
            e.param_changed = &PipeWireOutput::paramChanged;
            e.process = &PipeWireOutput::process;
            return e;
        }();
        output->stream_ = pw_stream_new(
            output->core_, options.nodeName.c_str(),
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                              PW_KEY_MEDIA_ROLE, "Music", PW_KEY_APP_NAME, "kaldro-listen",
                              PW_KEY_NODE_NAME, options.nodeName.c_str(), nullptr));
        if (output->stream_) {
            pw_stream_add_listener(output->stream_, &output->hooks_->stream, &events, output.get());
            connected = output->connect(options.sampleRate);
        }
    }
    pw_thread_loop_unlock(output->loop_);
    if (!output->core_)
        return tl::unexpected(
            std::string("cannot reach the desktop's sound server (is PipeWire "
                        "running, under this user?)"));
    if (!connected) return tl::unexpected(std::string("cannot make a PipeWire playback stream"));
    if (!waitFor([&] { return output->formatKnown_.load() || output->shutDown_.load(); }) ||
        output->shutDown_)
        return tl::unexpected(std::string(
            "PipeWire did not connect the playback stream to an output within 5 s (is a session "
            "manager such as WirePlumber running?)"));
    return output;
}

bool PipeWireOutput::connect(int sampleRate) {
    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.channels = 2;
    info.rate = static_cast<std::uint32_t>(std::max(0, sampleRate));  // 0: the graph's
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    formatKnown_ = false;
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    return pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) == 0;
}

bool PipeWireOutput::playAt(int sampleRate) {
    if (sampleRate == rate_.load() || shutDown_) return !shutDown_;
    pw_thread_loop_lock(loop_);
    pw_stream_disconnect(stream_);
    const bool connected = connect(sampleRate);
    pw_thread_loop_unlock(loop_);
    return connected && waitFor([&] { return formatKnown_.load() || shutDown_.load(); }) &&
           !shutDown_ && rate_.load() == sampleRate;
}

PipeWireOutput::~PipeWireOutput() {
    if (loop_) {
        pw_thread_loop_lock(loop_);
        if (stream_) pw_stream_destroy(stream_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        if (core_) pw_core_disconnect(core_);
        if (context_) pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    if (tap_) tap_->finish();
}

void PipeWireOutput::process(void* context) {
    auto* self = static_cast<PipeWireOutput*>(context);
    pw_buffer* played = pw_stream_dequeue_buffer(self->stream_);
    if (!played) return;
    spa_buffer* buffer = played->buffer;
    if (buffer->n_datas >= 2 && buffer->datas[0].data && buffer->datas[1].data) {
        auto* left = static_cast<float*>(buffer->datas[0].data);
        auto* right = static_cast<float*>(buffer->datas[1].data);
        const std::uint64_t room =
            std::min(buffer->datas[0].maxsize, buffer->datas[1].maxsize) / sizeof(float);
        // What the graph asks for this cycle; a server too old to say gets the last known.
        const auto known = static_cast<std::uint64_t>(self->period_->load());
        const auto asked = played->requested != 0 ? played->requested : (known ? known : 1024);
        const auto frames = static_cast<std::int64_t>(std::min(asked, room));
        if (played->requested != 0) self->period_->store(frames);
        const auto got = self->reader_.readPlanar(left, right, frames);
        // This cycle's start on the monotonic (steady) clock and the graph's rate say when
        // the next one comes: read from shared memory, no system call.
        pw_time time{};
        if (pw_stream_get_time_n(self->stream_, &time, sizeof time) == 0 && time.now > 0 &&
            time.rate.denom > 0) {
            const auto cycle = static_cast<std::int64_t>(frames) * 1'000'000'000 *
                               static_cast<std::int64_t>(time.rate.num) /
                               static_cast<std::int64_t>(time.rate.denom);
            self->nextRead_->store(time.now + cycle, std::memory_order_relaxed);
        }
        self->meter_->add(left, right, got);
        if (self->tap_) self->tap_->push(left, right, frames, got);
        for (std::uint32_t i = 0; i < 2; ++i) {
            buffer->datas[i].chunk->offset = 0;
            buffer->datas[i].chunk->stride = sizeof(float);
            buffer->datas[i].chunk->size =
                static_cast<std::uint32_t>(static_cast<std::size_t>(frames) * sizeof(float));
        }
    }
    pw_stream_queue_buffer(self->stream_, played);
}

void PipeWireOutput::stateChanged(void* context, int, int state, const char*) {
    if (state == PW_STREAM_STATE_ERROR) static_cast<PipeWireOutput*>(context)->shutDown_ = true;
}

void PipeWireOutput::paramChanged(void* context, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireOutput*>(context);
    if (id != SPA_PARAM_Format || !param) return;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0) return;
    self->rate_ = static_cast<int>(info.rate);
    self->formatKnown_ = true;
}

void PipeWireOutput::coreError(void* context, std::uint32_t id, int, int res, const char*) {
    // An error on the core itself is the connection to the server breaking: it went away.
    if (id == PW_ID_CORE && res < 0) static_cast<PipeWireOutput*>(context)->shutDown_ = true;
}

}  // namespace KaldroListen
