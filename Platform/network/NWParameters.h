#pragma once

namespace Platform {

// The options of a TCP connection or listener. Accepted connections take the listener's.
struct NWParameters {
    bool tls = false;
    bool noDelay = false;
    bool keepAlive = false;
    int keepAliveIdleSeconds = 0;
    int keepAliveIntervalSeconds = 0;
    int keepAliveCount = 0;
    int connectionTimeoutSeconds = 0;  // 0: the system's own
    bool includePeerToPeer = false;

    friend bool operator==(const NWParameters&, const NWParameters&) = default;
};

}  // namespace Platform
