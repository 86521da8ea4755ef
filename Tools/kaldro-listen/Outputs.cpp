#include "Outputs.h"

#include <jack/jack.h>
#include <sndfile.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace KaldroListen {

tl::expected<std::unique_ptr<WavFile>, std::string> WavFile::create(const std::string& path,
                                                                    int sampleRate) {
    // The struct must start zeroed: only the three fields set here describe the new file, and
    // libsndfile reads the others too.
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // There is no handle after a failed open, so the null argument asks libsndfile for the error
    // of that last open.
    if (!file) return tl::unexpected("cannot write " + path + ": " + sf_strerror(nullptr));
    // The header follows every write: a run that is killed leaves a whole file.
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return std::unique_ptr<WavFile>(new WavFile(file, path));
}

// Closing writes out what libsndfile still holds. The handle is never null here, since create
// builds a WavFile only around an opened file.
WavFile::~WavFile() {
    sf_close(file_);
}

// The first failure is final: error_ stays set and later calls return false without touching the
// file. The scratch vector keeps its capacity between calls, so blocks of a steady size allocate
// once.
bool WavFile::write(const float* left, const float* right, std::int64_t frames) {
    if (!error_.empty()) return false;
    interleaved_.resize(static_cast<std::size_t>(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i) {
        interleaved_[static_cast<std::size_t>(2 * i)] = left[i];
        interleaved_[static_cast<std::size_t>(2 * i + 1)] = right[i];
    }
    // Cleared first, so that a nonzero value after the write comes from this call and not from
    // something earlier on the thread.
    errno = 0;
    if (sf_writef_float(file_, interleaved_.data(), frames) == frames) return true;
    const int code = sf_error(file_);
    error_ = code != SF_ERR_NO_ERROR ? sf_error_number(code) : "a short write";
    // The system's reason, such as a full disk, replaces the library's more general text when
    // there is one.
    if (errno != 0) error_ = std::strerror(errno);
    return false;
}

std::optional<std::string> cannotWrite(const std::string& path) {
    const std::filesystem::path file(path);
    std::error_code error;
    // The error_code overload does not throw; a path that does not exist simply gives a status for
    // which exists is false.
    const auto status = std::filesystem::status(file, error);
    if (std::filesystem::is_directory(status)) return path + " is a folder";
    // A bare "mix.wav" has no parent path, so the current folder is checked; "takes/mix.wav"
    // checks "takes".
    const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const bool exists = std::filesystem::exists(status);
    if (!exists && !std::filesystem::is_directory(folder, error))
        return "no folder " + folder.string();
    // An existing file must be writable itself; for a new one it is the folder that must allow
    // writing, because the file is made in it.
    if (::access(exists ? file.c_str() : folder.c_str(), W_OK) != 0)
        return std::string(std::strerror(errno));
    return std::nullopt;
}

// The number goes before the last extension only and the folder is kept: "takes/mix.v1.wav" with
// index 3 has the stem "mix.v1" and gives "takes/mix.v1-3.wav".
std::string numberedPath(const std::string& path, int index) {
    if (index <= 1) return path;
    const std::filesystem::path file(path);
    auto numbered = file;
    numbered.replace_filename(file.stem().string() + "-" + std::to_string(index) +
                              file.extension().string());
    return numbered.string();
}

// The thread starts inside this initializer and uses stop_ and failure_ at once, so thread_ must
// stay the last member declared. The ring, file and meter move into the thread's own function
// object, which keeps them alive as long as it runs.
WavClock::WavClock(std::shared_ptr<Monitor::PlaybackRing> ring, std::unique_ptr<WavFile> file,
                   int sampleRate, std::shared_ptr<OutputMeter> meter)
    : thread_([this, ring = std::move(ring), file = std::move(file), sampleRate,
               meter = std::move(meter)] {
          const auto reader = ring->reader();
          // At 48000 Hz a block is 240 frames, and 200 blocks a second make 48000. The lower bound
          // of 1 keeps the buffers from being empty at a tiny rate.
          const std::int64_t block = std::max(1, sampleRate / 200);  // 5 ms
          std::vector<float> left(static_cast<std::size_t>(block)),
              right(static_cast<std::size_t>(block));
          auto next = std::chrono::steady_clock::now();
          while (!stop_) {
              // Only what came from the ring: a file has no deadline to fill with silence.
              const auto got = reader.readPlanar(left.data(), right.data(), block);
              if (got > 0) {
                  if (!file->write(left.data(), right.data(), got)) {
                      failure_.set("cannot write " + file->path() + ": " + file->error());
                      break;
                  }
                  meter->add(left.data(), right.data(), got);
              }
              // The deadline advances from the previous deadline, not from now, so time spent
              // writing does not add up; after a stall the next passes run without sleeping until
              // they have caught up.
              next += std::chrono::microseconds(5000);
              std::this_thread::sleep_until(next);
          }
          // What is left in the ring belongs to this file: a clock made after this one (a new
          // rate) starts from an empty ring.
          while (failure_.get() == std::nullopt) {
              const auto got = reader.readPlanar(left.data(), right.data(), block);
              if (got <= 0 || !file->write(left.data(), right.data(), got)) break;
              meter->add(left.data(), right.data(), got);
          }
      }) {}

// The join waits until the thread has emptied the ring, so destroying the clock can take as long
// as those writes.
WavClock::~WavClock() {
    stop_ = true;
    thread_.join();
}

PlayedTap::~PlayedTap() {
    finish();
}

void PlayedTap::push(const float* left, const float* right, std::int64_t frames,
                     std::int64_t heard) noexcept {
    if (!started_ && heard == 0) return;
    started_ = true;
    // Planar to the ring, through a small block on the stack.
    float block[256 * 2];
    for (std::int64_t done = 0; done < frames;) {
        const auto count = std::min<std::int64_t>(256, frames - done);
        for (std::int64_t i = 0; i < count; ++i) {
            block[2 * i] = left[done + i];
            block[2 * i + 1] = right[done + i];
        }
        dropped_.fetch_add(static_cast<std::uint64_t>(count - ring_.write(block, count)),
                           std::memory_order_relaxed);
        done += count;
    }
}

void PlayedTap::record(std::unique_ptr<WavFile> file) {
    stopWriting();
    stop_ = false;
    file_ = std::move(file);
    writer_ = std::thread([this] {
        std::vector<float> left(4096), right(4096);
        for (;;) {
            // Read after looking: what was pushed before the stop is still written.
            const bool stopping = stop_;
            const auto got = reader_.readPlanar(left.data(), right.data(),
                                                std::min<std::int64_t>(4096, ring_.queuedFrames()));
            if (got > 0) {
                if (!file_->write(left.data(), right.data(), got)) {
                    failure_.set("cannot write " + file_->path() + ": " + file_->error());
                    break;
                }
            } else if (stopping) {
                break;  // drained
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    });
}

void PlayedTap::finish() {
    stopWriting();
}

void PlayedTap::stopWriting() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
}

std::optional<std::string> PlayedTap::failure() const {
    if (auto line = failure_.get()) return line;
    if (const auto lost = dropped_.load(); lost > 0 && file_)
        return "cannot write " + file_->path() + " fast enough: " + std::to_string(lost) +
               " frames were not recorded";
    return std::nullopt;
}

tl::expected<std::unique_ptr<JackOutput>, std::string> JackOutput::open(
    std::shared_ptr<Monitor::PlaybackRing> ring, bool recording, const Options& options,
    std::shared_ptr<OutputMeter> meter) {
    // JACK's own messages would bury the one line this program prints about a failure.
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    auto output = std::unique_ptr<JackOutput>(new JackOutput());
    output->meter_ = std::move(meter);
    jack_status_t status{};
    const auto flags =
        options.serverName ? JackOptions(JackNoStartServer | JackServerName) : JackNoStartServer;
    output->client_ = options.serverName
                          ? jack_client_open(options.clientName.c_str(), flags, &status,
                                             options.serverName->c_str())
                          : jack_client_open(options.clientName.c_str(), flags, &status);
    if (!output->client_) {
        return tl::unexpected(options.serverName
                                  ? "cannot reach the JACK server \"" + *options.serverName +
                                        "\" (is it running, under this user?)"
                                  : std::string("cannot reach a JACK server (is one running?)"));
    }
    output->ring_ = std::move(ring);
    output->reader_ = output->ring_->reader();
    if (recording) output->tap_ = std::make_unique<PlayedTap>();
    const char* names[] = {"out_left", "out_right"};
    for (int i = 0; i < 2; ++i) {
        output->ports_[i] = jack_port_register(output->client_, names[i], JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsOutput, 0);
        if (!output->ports_[i]) return tl::unexpected(std::string("cannot make JACK ports"));
    }
    jack_set_process_callback(output->client_, &JackOutput::process, output.get());
    output->period_->store(jack_get_buffer_size(output->client_));
    jack_set_buffer_size_callback(output->client_, &JackOutput::bufferSizeChanged, output.get());
    jack_on_shutdown(output->client_, &JackOutput::shutdown, output.get());
    if (jack_activate(output->client_) != 0) {
        return tl::unexpected(std::string("cannot start the JACK client"));
    }
    std::pair<std::string, std::string> targets;
    if (options.connectTo) {
        targets = *options.connectTo;
    } else {
        const char** physical = jack_get_ports(output->client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsPhysical | JackPortIsInput);
        if (physical && physical[0]) {
            targets.first = physical[0];
            targets.second = physical[1] ? physical[1] : physical[0];
        }
        if (physical) jack_free(physical);
    }
    for (int i = 0; i < 2; ++i) {
        const auto& target = i == 0 ? targets.first : targets.second;
        if (target.empty()) continue;
        if (jack_connect(output->client_, jack_port_name(output->ports_[i]), target.c_str()) != 0) {
            return tl::unexpected("cannot connect to the JACK port " + target);
        }
    }
    return output;
}

JackOutput::~JackOutput() {
    if (client_) {
        if (!shutDown_) jack_deactivate(client_);
        jack_client_close(client_);
    }
    if (tap_) tap_->finish();
}

int JackOutput::sampleRate() const {
    return static_cast<int>(jack_get_sample_rate(client_));
}

int JackOutput::process(std::uint32_t frames, void* context) {
    auto* self = static_cast<JackOutput*>(context);
    auto* left = static_cast<float*>(jack_port_get_buffer(self->ports_[0], frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(self->ports_[1], frames));
    const auto got = self->reader_.readPlanar(left, right, frames);
    // The server's own prediction of the next cycle: read from shared memory, no system call.
    jack_nframes_t cycleFrames = 0;
    jack_time_t cycleStart = 0, nextCycle = 0;
    float periodMicroseconds = 0;
    if (jack_get_cycle_times(self->client_, &cycleFrames, &cycleStart, &nextCycle,
                             &periodMicroseconds) == 0) {
        self->nextCycle_->store(static_cast<std::int64_t>(nextCycle), std::memory_order_relaxed);
    }
    self->meter_->add(left, right, got);
    if (self->tap_) self->tap_->push(left, right, frames, got);
    return 0;
}

std::function<std::optional<std::int64_t>()> JackOutput::nextRead() const {
    return [next = nextCycle_]() -> std::optional<std::int64_t> {
        const auto cycle = next->load(std::memory_order_relaxed);
        if (cycle == 0) return std::nullopt;
        // JACK keeps its own clock (the raw monotonic one, which runs apart from the steady
        // clock by the system's adjustments): the offset is taken here, off the audio thread.
        const auto steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        const auto jack = static_cast<std::int64_t>(jack_get_time());
        return steady + (cycle - jack) * 1000;
    };
}

int JackOutput::bufferSizeChanged(std::uint32_t frames, void* context) {
    static_cast<JackOutput*>(context)->period_->store(frames);
    return 0;
}

// Only raises a flag; the main loop polls it, and the destructor reads it to skip deactivating a
// client whose server has gone.
void JackOutput::shutdown(void* context) {
    static_cast<JackOutput*>(context)->shutDown_ = true;
}

}  // namespace KaldroListen
