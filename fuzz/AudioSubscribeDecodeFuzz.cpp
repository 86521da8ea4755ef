// libFuzzer target: AudioSubscribe::decode on arbitrary datagrams, as sent and resealed.
#include <cstdint>

#include "FuzzKey.h"
#include "Monitor/audio/AudioSubscribe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Monitor::AudioSubscribe;
    const Platform::ByteView datagram(data, size);
    (void)AudioSubscribe::looksLikeSubscribe(datagram);
    (void)AudioSubscribe::decode(datagram, Fuzz::fixtureKey());
    // Arbitrary bytes hardly ever carry a valid MAC, so the decode of this copy is what reaches
    // the parsing behind the check. Input shorter than macSize comes back unchanged.
    const auto sealed = Fuzz::resealed(data, size, AudioSubscribe::macSize);
    if (const auto message = AudioSubscribe::decode(sealed, Fuzz::fixtureKey())) {
        const auto again = message->encoded(Fuzz::fixtureKey());
        // Bytes 6 and 7 may differ after encoding again; the other 18 must not.
        for (std::size_t i = 0; i < 20; ++i) {
            if (i != 6 && i != 7 && again[i] != sealed[i]) __builtin_trap();
        }
    }
    return 0;
}
