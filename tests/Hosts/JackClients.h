#pragma once

// JACK clients of a test on a private server: a source that plays a known signal, a sink that
// records, and a check that a chain of ports passes the signal sample for sample.

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LV2Fixture.h"

namespace HostTesting {

// Whether the server has a port of this full name ("client:port"); false if it cannot be reached.
inline bool hasPort(const std::string& server, const std::string& port) {
    jack_status_t status{};
    jack_client_t* probe = jack_client_open(
        "probe", JackOptions(JackNoStartServer | JackServerName), &status, server.c_str());
    if (probe == nullptr) return false;
    const bool found = jack_port_by_name(probe, port.c_str()) != nullptr;
    jack_client_close(probe);
    return found;
}

using namespace std::chrono_literals;

template <class Condition>
bool within(std::chrono::seconds limit, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A JACK client of the test: plays a known stereo signal from its outputs, or records what
// reaches its inputs, without allocating in its process callback.
class TestClient {
  public:
    enum class Role { source, sink };

    TestClient(const std::string& server, const std::string& name, Role role, std::size_t frames)
        : role_(role), left_(testSignal(frames, 11)), right_(testSignal(frames, 12)) {
        if (role == Role::sink) {
            left_.assign(frames, 0);
            right_.assign(frames, 0);
        }
        jack_status_t status{};
        client_ = jack_client_open(name.c_str(), JackOptions(JackNoStartServer | JackServerName),
                                   &status, server.c_str());
        if (client_ == nullptr) return;
        const auto flags = role == Role::source ? JackPortIsOutput : JackPortIsInput;
        ports_[0] = jack_port_register(client_, "l", JACK_DEFAULT_AUDIO_TYPE, flags, 0);
        ports_[1] = jack_port_register(client_, "r", JACK_DEFAULT_AUDIO_TYPE, flags, 0);
        jack_set_process_callback(client_, process, this);
        jack_set_xrun_callback(
            client_,
            [](void* self) {
                ++static_cast<TestClient*>(self)->xruns_;
                return 0;
            },
            this);
        jack_activate(client_);
    }
    ~TestClient() {
        if (client_ != nullptr) jack_client_close(client_);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool open() const { return client_ != nullptr; }
    // Plays or records from the next cycle on.
    void roll() { rolling_ = true; }
    jack_client_t* client() { return client_; }
    std::string port(int index) const { return jack_port_name(ports_[index]); }
    std::size_t done() const { return position_.load(); }
    int xruns() const { return xruns_.load(); }
    const std::vector<float>& left() const { return left_; }
    const std::vector<float>& right() const { return right_; }

  private:
    static int process(jack_nframes_t frames, void* self) {
        auto& c = *static_cast<TestClient*>(self);
        auto* l = static_cast<float*>(jack_port_get_buffer(c.ports_[0], frames));
        auto* r = static_cast<float*>(jack_port_get_buffer(c.ports_[1], frames));
        if (c.role_ == Role::source) {
            std::fill_n(l, frames, 0.0f);
            std::fill_n(r, frames, 0.0f);
        }
        if (!c.rolling_) return 0;
        const auto at = c.position_.load();
        const auto count = std::min<std::size_t>(frames, c.left_.size() - at);
        if (c.role_ == Role::source) {
            std::memcpy(l, c.left_.data() + at, count * sizeof(float));
            std::memcpy(r, c.right_.data() + at, count * sizeof(float));
        } else {
            std::memcpy(c.left_.data() + at, l, count * sizeof(float));
            std::memcpy(c.right_.data() + at, r, count * sizeof(float));
        }
        c.position_ = at + count;
        return 0;
    }

    Role role_;
    std::vector<float> left_, right_;
    jack_client_t* client_ = nullptr;
    jack_port_t* ports_[2] = {nullptr, nullptr};
    std::atomic<std::size_t> position_{0};
    std::atomic<bool> rolling_{false};
    std::atomic<int> xruns_{0};
};

// Where `recorded` holds `sent` from its start on, sample for sample; absent if nowhere
// within the first `search` frames.
inline std::optional<std::size_t> offsetOf(const std::vector<float>& sent,
                                           const std::vector<float>& recorded, std::size_t length,
                                           std::size_t search) {
    for (std::size_t d = 0; d < search && d + length <= recorded.size(); ++d) {
        if (std::memcmp(recorded.data() + d, sent.data(), length * sizeof(float)) == 0) return d;
    }
    return std::nullopt;
}

// Plays the signal into `inputs` and records `outputs` (one or two channels) until one run has no
// xrun (a cycle the server dropped on this shared machine skips audio in the test's own clients);
// then whether what came out is what went in, bit for bit. Empty when it is; else why not.
inline std::string passesSampleForSample(const std::string& server,
                                         const std::vector<std::string>& inputs,
                                         const std::vector<std::string>& outputs) {
    jack_status_t status{};
    jack_client_t* probe = jack_client_open(
        "probe", JackOptions(JackNoStartServer | JackServerName), &status, server.c_str());
    if (probe == nullptr) return "cannot reach the JACK server " + server;
    // The graph may start the sink a few periods before the signal reaches it; the signal
    // lasts many periods more than that.
    const std::size_t slack = 8 * std::size_t{jack_get_buffer_size(probe)};
    jack_client_close(probe);
    const std::size_t frames = std::max<std::size_t>(12000, 4 * slack);
    constexpr int attempts = 10;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        TestClient source(server, "source", TestClient::Role::source, frames);
        TestClient sink(server, "sink", TestClient::Role::sink, frames + slack);
        if (!source.open() || !sink.open()) return "the test's JACK clients did not open";
        for (std::size_t c = 0; c < inputs.size(); ++c) {
            const int side = static_cast<int>(c);
            if (jack_connect(source.client(), source.port(side).c_str(), inputs[c].c_str()) != 0 ||
                jack_connect(source.client(), outputs[c].c_str(), sink.port(side).c_str()) != 0) {
                return "cannot connect the test's clients to " + inputs[c] + " and " + outputs[c];
            }
        }
        sink.roll();
        source.roll();
        if (!within(std::chrono::seconds(30), [&] { return sink.done() >= frames + slack; })) {
            return "the JACK server stopped running the graph";
        }
        if (sink.xruns() > 0) continue;
        // Wherever the graph started it.
        const std::size_t length = frames - slack / 2;
        if (!offsetOf(source.left(), sink.left(), length, slack) ||
            (inputs.size() > 1 && !offsetOf(source.right(), sink.right(), length, slack))) {
            return "the output is not the input";
        }
        return {};
    }
    return "every one of 10 runs had an xrun";
}

}  // namespace HostTesting
