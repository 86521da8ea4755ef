// libFuzzer target: ControlMessage::decode on arbitrary text.
#include <cstdint>

#include "Monitor/control/ControlMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = Monitor::ControlMessage::decode(Platform::ByteView(data, size));
    if (message) {
        // A message read from the wire encodes (its numbers came from JSON, so they are finite)
        // and reads back equal.
        const auto text = message->encoded();
        if (!text) __builtin_trap();
        const auto again = Monitor::ControlMessage::decode(Platform::asBytes(*text));
        if (!again || *again != *message) __builtin_trap();
    }
    return 0;
}
