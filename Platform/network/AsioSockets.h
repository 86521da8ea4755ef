#pragma once

// Inside the Asio network only: the shared pieces of its connection and listener.

#include <memory>
#include <mutex>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "Platform/dispatch/AsioStrand.h"
#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/network/NWConnection.h"
#include "Platform/network/NWParameters.h"

namespace Platform::AsioSockets {

// The queue a socket was started on and its strand. `bind` sets them once; `cancel` may come
// from any thread, before or after that. After `bind`, the strand is read without the lock:
// everything that reads it runs on the strand or was posted after `bind`.
class StrandBinding {
  public:
    Strand& bind(std::shared_ptr<DispatchQueue> queue, const char* startsOnce);
    Strand& strand() const { return *strand_; }

    // `beforeStart` under the lock when never bound (nothing else can run then); otherwise
    // `onStrand` on the strand, at once when already there.
    template <class OnStrand, class BeforeStart>
    void cancel(OnStrand onStrand, BeforeStart beforeStart) {
        Strand* strand;
        {
            std::lock_guard guard(lock_);
            strand = strand_;
            if (strand == nullptr) {
                beforeStart();
                return;
            }
        }
        if (strand->running_in_this_thread()) {
            onStrand();
        } else {
            asio::post(*strand, std::move(onStrand));
        }
    }

  private:
    std::mutex lock_;
    std::shared_ptr<DispatchQueue> queue_;  // guarded by lock_
    Strand* strand_ = nullptr;              // guarded by lock_ until bound
};

NWError errorFrom(const std::error_code& code);
NWEndpoint endpointFrom(const asio::ip::tcp::endpoint& endpoint);
// No-delay and keep-alive as `parameters` ask; failures leave the system defaults.
void applyOptions(asio::ip::tcp::socket& socket, const NWParameters& parameters);

// Made unstarted by a listener (accepted, already connected).
std::shared_ptr<NWConnection> makeAccepted(asio::ip::tcp::socket socket, NWParameters parameters);

}  // namespace Platform::AsioSockets
