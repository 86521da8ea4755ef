#pragma once

// For the threaded runtime and Asio-based I/O only: the executor under every queue's strand.

#include <type_traits>
#include <utility>

#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include "Platform/dispatch/WorkerPool.h"

namespace Platform {

// An `io_context` executor that brackets every function it runs with the pool's busy marks,
// so the pool can tell a worker held by a long block from one waiting for work. Every other
// property is the inner executor's own.
template <class Inner>
class BasicPoolExecutor {
  public:
    BasicPoolExecutor(Inner inner, WorkerPool* pool) noexcept
        : inner_(std::move(inner)), pool_(pool) {}

    template <class Property>
    auto query(const Property& property) const noexcept
        -> decltype(asio::query(std::declval<const Inner&>(), property)) {
        return asio::query(inner_, property);
    }

    template <class Property>
    auto require(const Property& property) const -> BasicPoolExecutor<
        std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
        return {asio::require(inner_, property), pool_};
    }

    template <class Function>
    void execute(Function&& function) const {
        asio::execution::execute(
            inner_, Marked<std::decay_t<Function>>{std::forward<Function>(function), pool_});
    }

    friend bool operator==(const BasicPoolExecutor& a, const BasicPoolExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.pool_ == b.pool_;
    }
    friend bool operator!=(const BasicPoolExecutor& a, const BasicPoolExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    template <class>
    friend class BasicPoolExecutor;

    template <class Function>
    struct Marked {
        Function function;
        WorkerPool* pool;
        void operator()() {
            WorkerPool::Busy busy(pool);
            function();
        }
    };

    Inner inner_;
    WorkerPool* pool_;
};

using PoolExecutor = BasicPoolExecutor<asio::io_context::executor_type>;

}  // namespace Platform
