// libFuzzer target: a version 2 control connection's reader on arbitrary bytes, and on the
// input sealed as the next record (which must read exactly as the same text in the clear).
#include <cstdint>

#include "FuzzKey.h"
#include "Monitor/control/ControlFramer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Monitor::RecordKey key{Fuzz::keyFrom(0x80), {}};
    for (std::size_t i = 0; i < key.iv.size(); ++i) key.iv[i] = static_cast<std::uint8_t>(0xA0 + i);
    const Platform::ByteView input(data, size);

    Monitor::ControlFramer raw;
    raw.openRecords(key);
    (void)raw.feed(input);

    if (size > Monitor::ControlFramer::maxMessageBytes) return 0;
    Monitor::RecordSealer sealer(key);
    const auto frame = sealer.seal(input);
    Monitor::ControlFramer sealed;
    sealed.openRecords(key);
    const auto opened = sealed.feed(frame);
    const auto clear = Monitor::ControlMessage::decode(input);
    if (!opened) {
        if (opened.error().kind != Monitor::ControlFramer::FramingError::Case::badMessage || clear)
            __builtin_trap();
    } else if (!clear || opened->size() != 1 || (*opened)[0] != *clear) {
        __builtin_trap();
    }
    return 0;
}
