// libFuzzer target: AudioPacket::decode on arbitrary datagrams, as sent and resealed.
#include <cstdint>

#include "FuzzKey.h"
#include "Monitor/audio/AudioPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Monitor::AudioPacket;
    (void)AudioPacket::decode(Platform::ByteView(data, size), Fuzz::fixtureKey());
    const auto sealed = Fuzz::resealed(data, size, AudioPacket::macSize);
    if (const auto packet = AudioPacket::decode(sealed, Fuzz::fixtureKey())) {
        // Whatever decodes must encode back to the same bytes, but for the reserved byte.
        const auto again = packet->encoded(Fuzz::fixtureKey());
        if (!again || again->size() != sealed.size()) __builtin_trap();
        for (std::size_t i = 0; i + AudioPacket::macSize < sealed.size(); ++i) {
            if (i != 7 && (*again)[i] != sealed[i]) __builtin_trap();
        }
    }
    return 0;
}
