// libFuzzer target: version 2 audio and subscribe datagrams, as received and as sealed.
#include <cstdint>

#include "FuzzKey.h"
#include "Monitor/audio/AudioPacket.h"
#include "Monitor/audio/AudioSubscribe.h"
#include "Platform/foundation/LittleEndian.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Monitor::AudioPacket;
    using Monitor::AudioSubscribe;
    static const Monitor::DatagramCipher audio(2, Fuzz::keyFrom(0x40));
    static const Monitor::DatagramCipher subscribe(2, Fuzz::keyFrom(0x60));
    const Platform::ByteView input(data, size);
    (void)AudioPacket::decode(input, audio);
    (void)AudioSubscribe::decode(input, subscribe);

    // The same bytes as a header and samples sealed with the key, so the fuzzer also reaches
    // what the decoders do after the tag: whatever opens must seal back to the same bytes.
    if (size >= AudioPacket::headerSize) {
        Platform::Bytes sealed(data, data + size);
        sealed.resize(size + AudioPacket::macSize);
        const auto header = Platform::ByteView(data, AudioPacket::headerSize);
        const auto nonce = AudioPacket::nonce(AudioPacket::Flags{data[5]},
                                              Platform::loadLittleEndian<std::uint32_t>(data + 12),
                                              Platform::loadLittleEndian<std::uint32_t>(data + 16));
        audio.aead()->seal(nonce, header, input.subspan(AudioPacket::headerSize),
                           std::span(sealed).subspan(AudioPacket::headerSize));
        if (const auto packet = AudioPacket::decode(sealed, audio)) {
            // The same bytes again, but for the reserved byte (and so the tag) when it was set.
            const auto again = packet->encoded(audio);
            if (!again || again->size() != sealed.size()) __builtin_trap();
            const auto compared = data[7] == 0 ? sealed.size() : AudioPacket::headerSize;
            for (std::size_t i = 0; i < compared; ++i) {
                if (i != 7 && (*again)[i] != sealed[i]) __builtin_trap();
            }
        }
    }
    if (size == AudioSubscribe::bodySize) {
        AudioSubscribe::Datagram sealed{};
        std::copy(data, data + size, sealed.begin());
        const auto stream = Platform::loadLittleEndian<std::uint32_t>(data + 8);
        const auto counter = Platform::loadLittleEndian<std::uint64_t>(data + 12);
        subscribe.aead()->seal(AudioSubscribe::nonce(stream, counter), input, {},
                               std::span(sealed).subspan(AudioSubscribe::bodySize));
        if (const auto message = AudioSubscribe::decode(sealed, subscribe)) {
            const auto again = message->encoded(subscribe);
            // Only the reserved bytes may differ.
            for (std::size_t i = 0; i < AudioSubscribe::bodySize; ++i) {
                if (i != 6 && i != 7 && again[i] != sealed[i]) __builtin_trap();
            }
        }
    }
    return 0;
}
