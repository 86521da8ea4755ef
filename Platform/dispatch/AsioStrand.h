#pragma once

// For Asio-based I/O only: the strand behind a threaded runtime's queue, so that completions
// run on that queue without another hop.

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "Platform/dispatch/DispatchQueue.h"

namespace Platform {

using Strand = asio::strand<asio::io_context::executor_type>;

// Precondition: `queue` was made by a `ThreadedRuntime`.
Strand& strandOf(DispatchQueue& queue);

}  // namespace Platform
