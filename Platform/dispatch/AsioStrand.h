#pragma once

// For Asio-based I/O only: the strand behind a threaded runtime's queue, so that completions
// run on that queue without another hop.

#include <asio/strand.hpp>

#include "Platform/dispatch/DispatchQueue.h"
#include "Platform/dispatch/PoolExecutor.h"

namespace Platform {

using Strand = asio::strand<PoolExecutor>;

// Precondition: `queue` was made by a `ThreadedRuntime`.
Strand& strandOf(DispatchQueue& queue);

}  // namespace Platform
