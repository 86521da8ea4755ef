#pragma once

#include "Platform/audiounit/AudioTypes.h"

namespace KALDROMonitorAU {

// The host's transport and musical-context queries, shared by the unit and every render
// callback it made. Written only while allocating and deallocating render resources, when the
// host is not rendering; read by the render thread.
struct HostBlocks {
    Platform::AUHostTransportStateBlock transport;
    Platform::AUHostMusicalContextBlock musical;
};

}  // namespace KALDROMonitorAU
