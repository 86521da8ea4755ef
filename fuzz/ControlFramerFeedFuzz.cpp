// libFuzzer target: ControlFramer::feed on arbitrary byte streams, fed whole and in pieces.
#include <algorithm>
#include <cstdint>

#include "Monitor/control/ControlFramer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Monitor::ControlFramer whole;
    const auto all = whole.feed(Platform::ByteView(data, size));

    // The same bytes in pieces of varying length give the same messages, as long as no
    // error came up.
    Monitor::ControlFramer pieces;
    std::vector<Monitor::ControlMessage> seen;
    bool failed = false;
    for (std::size_t offset = 0, step = 1; offset < size && !failed;
         offset += step, step = step % 7 + 1) {
        const auto part =
            pieces.feed(Platform::ByteView(data + offset, std::min(step, size - offset)));
        if (!part) {
            failed = true;
        } else {
            seen.insert(seen.end(), part->begin(), part->end());
        }
    }
    if (all && !failed && seen != *all) __builtin_trap();
    // Whatever decodes frames again and decodes to the same message.
    if (all) {
        for (const auto& message : *all) {
            const auto frame = Monitor::ControlFramer::frame(message);
            if (!frame) continue;
            Monitor::ControlFramer again;
            const auto back = again.feed(*frame);
            if (!back || back->size() != 1 || (*back)[0] != message) __builtin_trap();
        }
    }
    return 0;
}
