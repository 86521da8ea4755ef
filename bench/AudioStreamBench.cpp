// The audio stream's costs, each beside a baseline from the same run:
// - encoding and decoding a 128-frame stereo packet beside a raw HMAC-SHA256 over the same
//   1052 bytes (the one-shot call, and the form keyed once as the sender caches it), in
//   security version 1 (HMAC) and version 2 (sealed), the second also beside the first;
// - the sender's CPU time per second of audio at 96 kHz stereo with 4 phones on loopback,
//   beside one core (the wall-clock time of that second).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "Monitor/audio/AudioPacket.h"
#include "Monitor/audio/AudioRing.h"
#include "Monitor/audio/AudioSender.h"
#include "Monitor/audio/AudioSubscribe.h"
#include "Platform/crypto/ChaCha20Poly1305.h"
#include "RatioReporter.h"

using Monitor::AudioPacket;

namespace {

const Platform::SymmetricKey key = Platform::SymmetricKey::random();

AudioPacket packet128() {
    AudioPacket packet{AudioPacket::Flags{}, 2, 48000, 1, 7, 896, std::vector<float>(256)};
    for (std::size_t i = 0; i < packet.samples.size(); ++i)
        packet.samples[i] = static_cast<float>(i) * 1e-3f;
    return packet;
}

void BM_HmacOneShot1052(benchmark::State& state) {
    std::vector<std::uint8_t> message(1052, 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(Platform::hmacSHA256(key.bytes(), message));
}

void BM_HmacKeyed1052(benchmark::State& state) {
    const Platform::HMACSHA256 mac(key);
    std::vector<std::uint8_t> message(1052, 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(mac.authenticate(message));
}

// The AEAD an encrypted datagram would take instead of the MAC: 1 024 bytes of samples sealed
// with the 28-byte header as additional data, into a reused buffer, and opened again.
void BM_SealChaCha1052(benchmark::State& state) {
    const Platform::ChaCha20Poly1305 aead(key);
    const std::vector<std::uint8_t> header(28, 0x4b), samples(1024, 0x5a);
    std::vector<std::uint8_t> sealed(samples.size() + Platform::ChaCha20Poly1305::tagSize);
    Platform::ChaCha20Poly1305::Nonce nonce{};
    for (auto _ : state) {
        ++nonce[11];
        aead.seal(nonce, header, samples, sealed);
        benchmark::DoNotOptimize(sealed.data());
        benchmark::ClobberMemory();
    }
}

void BM_OpenChaCha1052(benchmark::State& state) {
    const Platform::ChaCha20Poly1305 aead(key);
    const std::vector<std::uint8_t> header(28, 0x4b), samples(1024, 0x5a);
    std::vector<std::uint8_t> sealed(samples.size() + Platform::ChaCha20Poly1305::tagSize);
    std::vector<std::uint8_t> opened(samples.size());
    const Platform::ChaCha20Poly1305::Nonce nonce{};
    aead.seal(nonce, header, samples, sealed);
    for (auto _ : state) {
        benchmark::DoNotOptimize(aead.open(nonce, header, sealed, opened));
        benchmark::ClobberMemory();
    }
}

// What the sender does per packet and subscriber: encode into a reused buffer with the
// subscriber's cached keyed MAC.
void BM_EncodePacket128(benchmark::State& state) {
    const Platform::HMACSHA256 mac(key);
    const auto packet = packet128();
    Platform::Bytes out;
    out.reserve(2092);
    const AudioPacket::Header header{packet.flags, 2, 48000, 1, 7, 896};
    for (auto _ : state) {
        benchmark::DoNotOptimize(AudioPacket::encode(header, packet.samples, mac, out));
        benchmark::ClobberMemory();
    }
}

// `encoded(key:)`: keys a MAC and allocates the datagram on every call.
void BM_EncodedWithKey128(benchmark::State& state) {
    const auto packet = packet128();
    for (auto _ : state) benchmark::DoNotOptimize(packet.encoded(key));
}

void BM_DecodePacket128(benchmark::State& state) {
    const Platform::HMACSHA256 mac(key);
    const auto datagram = *packet128().encoded(key);
    for (auto _ : state) benchmark::DoNotOptimize(AudioPacket::decode(datagram, mac));
}

// Version 2: the same packet sealed with the subscriber's cached cipher, and opened.
void BM_EncodeSealedPacket128(benchmark::State& state) {
    const Monitor::DatagramCipher cipher(2, key);
    const auto packet = packet128();
    Platform::Bytes out;
    out.reserve(2092);
    AudioPacket::Header header{packet.flags, 2, 48000, 1, 7, 896};
    for (auto _ : state) {
        ++header.sequence;  // a nonce per packet, as the sender's
        benchmark::DoNotOptimize(AudioPacket::encode(header, packet.samples, cipher, out));
        benchmark::ClobberMemory();
    }
}

void BM_DecodeSealedPacket128(benchmark::State& state) {
    const Monitor::DatagramCipher cipher(2, key);
    const auto datagram = *packet128().encoded(cipher);
    for (auto _ : state) benchmark::DoNotOptimize(AudioPacket::decode(datagram, cipher));
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One iteration: one second of 96 kHz stereo, rendered in 512-frame cycles in real time, sent
// to the given number of subscribed phones on loopback (0: the idle polling alone), in the
// given security version (1: authenticated, 2: sealed). The time
// reported is the sender's CPU time (the process's, less this thread's and the phones' reader
// thread's).
void BM_SenderSecondAt96k(benchmark::State& state) {
    const auto phones = static_cast<std::size_t>(state.range(0));
    const auto version = state.range(1);
    constexpr std::uint32_t rate = 96000;
    constexpr std::uint32_t stream = 43;
    auto ring = std::make_shared<Monitor::AudioRing>(2, 65536);
    Monitor::AudioSender::Keys keys;
    std::vector<Monitor::DatagramKeys> phoneKeys;
    for (std::size_t i = 0; i < phones; ++i) {
        phoneKeys.emplace_back(version, Platform::SymmetricKey::random(),
                               Platform::SymmetricKey::random());
        keys.insert_or_assign(Platform::UUID::random(), phoneKeys.back());
    }
    Monitor::AudioSender sender(ring, stream, rate, 2, AudioPacket::defaultFrames,
                                [keys] { return keys; });
    const auto port = *sender.start();

    // The phones: loopback sockets that subscribe, then drain whatever arrives.
    std::vector<int> sockets;
    for (std::size_t i = 0; i < phones; ++i) {
        const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        address.sin6_port = htons(port);
        const auto datagram =
            Monitor::AudioSubscribe{Monitor::AudioSubscribe::Kind::subscribe, stream, 1}.encoded(
                Monitor::DatagramCipher::subscribe(phoneKeys[i]));
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                 sizeof address);
        sockets.push_back(fd);
    }
    while (sender.snapshot().subscribers < static_cast<std::int64_t>(phones)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::atomic<bool> draining{true};
    std::atomic<double> drainCpu{0};
    std::thread drain([&] {
        std::vector<pollfd> entries;
        for (const int fd : sockets) entries.push_back({fd, POLLIN, 0});
        std::vector<std::uint8_t> buffer(4096);
        while (draining.load()) {
            if (::poll(entries.data(), entries.size(), 50) <= 0) continue;
            for (const auto& entry : entries) {
                while (::recv(entry.fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
                }
            }
        }
        drainCpu.store(threadCpuSeconds());
    });

    auto writer = ring->writer();
    std::vector<float> left(512, 0.25f), right(512, -0.25f);
    const auto cycle = std::chrono::nanoseconds(1'000'000'000LL * 512 / rate);
    const auto packetsBefore = sender.snapshot().packetsSent;
    double otherCpu = 0, processCpu = 0, wall = 0;
    for (auto _ : state) {
        const double processBefore = processCpuSeconds();
        const double mainBefore = threadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        for (std::uint32_t frames = 0; frames < rate; frames += 512) {
            const auto at = writer.begin();
            writer.copyStereo(left.data(), right.data(), 1, 512, at);
            writer.publish(at + 512);
            next += cycle;
            std::this_thread::sleep_until(next);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        otherCpu += threadCpuSeconds() - mainBefore;
        processCpu += processCpuSeconds() - processBefore;
        wall += seconds;
        state.SetIterationTime(seconds);
    }
    draining.store(false);
    drain.join();
    const auto packets = sender.snapshot().packetsSent - packetsBefore;
    sender.stop();
    for (const int fd : sockets) ::close(fd);
    // The phones' thread started just before the measured seconds and ended just after.
    const double senderCpu = processCpu - otherCpu - drainCpu.load();
    state.counters["sender_cpu_percent"] = 100.0 * senderCpu / wall;
    state.counters["packets_per_second"] = static_cast<double>(packets) / wall;
}

BENCHMARK(BM_HmacOneShot1052);
BENCHMARK(BM_HmacKeyed1052);
BENCHMARK(BM_EncodePacket128);
BENCHMARK(BM_EncodedWithKey128);
BENCHMARK(BM_DecodePacket128);
BENCHMARK(BM_EncodeSealedPacket128);
BENCHMARK(BM_DecodeSealedPacket128);
BENCHMARK(BM_SealChaCha1052);
BENCHMARK(BM_OpenChaCha1052);
BENCHMARK(BM_SenderSecondAt96k)
    ->ArgNames({"phones", "version"})
    ->Args({0, 1})
    ->Args({4, 1})
    ->Args({4, 2})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const bool within =
        reporter.printRatios({{"BM_EncodePacket128", "BM_HmacKeyed1052"},
                              {"BM_EncodePacket128", "BM_HmacOneShot1052"},
                              {"BM_EncodedWithKey128", "BM_HmacOneShot1052"},
                              {"BM_DecodePacket128", "BM_HmacKeyed1052"},
                              {"BM_DecodePacket128", "BM_HmacOneShot1052"},
                              {"BM_SealChaCha1052", "BM_HmacKeyed1052"},
                              {"BM_OpenChaCha1052", "BM_HmacKeyed1052"},
                              {"BM_EncodeSealedPacket128", "BM_HmacKeyed1052"},
                              {"BM_EncodeSealedPacket128", "BM_EncodePacket128"},
                              {"BM_DecodeSealedPacket128", "BM_HmacKeyed1052"},
                              {"BM_DecodeSealedPacket128", "BM_DecodePacket128"}},
                             {{"BM_EncodePacket128", 1.3}, {"BM_EncodeSealedPacket128", 1.3}});
    std::printf("\ntarget: encode (either version) within 1.3x of the raw HMAC: %s\n",
                within ? "met" : "NOT met");
    for (const char* version : {"1", "2"}) {
        const auto cpu = reporter.counter(
            std::string("BM_SenderSecondAt96k/phones:4/version:") + version, "sender_cpu_percent");
        if (cpu < 0) continue;
        std::printf(
            "sender CPU per second of 96 kHz stereo audio to 4 phones, security version %s: "
            "%.2f%% of one core (target under 2%%): %s\n",
            version, cpu, cpu < 2.0 ? "met" : "NOT met");
    }
    benchmark::Shutdown();
    return 0;
}
