#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace Platform {

template <class Signature>
class Block;

// An immutable, shared, type-erased callable: what the audio-unit API calls a block.
// Making one allocates; calling one does not (one virtual call), so blocks made ahead of time
// may be called on a real-time thread. Copies share the same callable.
template <class R, class... Args>
class Block<R(Args...)> {
  public:
    Block() = default;
    Block(std::nullptr_t) {}  // NOLINT: an absent block, as the API spells it

    template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Block> && std::is_invocable_r_v<R, const F&, Args...>)
        Block(F f)  // NOLINT: implicit, like a block literal
        : callable_(std::make_shared<const Impl<std::decay_t<F>>>(std::move(f))) {}

    explicit operator bool() const noexcept { return callable_ != nullptr; }

    // Precondition: the block is present.
    R operator()(Args... args) const { return callable_->call(std::forward<Args>(args)...); }

  private:
    struct Callable {
        virtual ~Callable() = default;
        virtual R call(Args... args) const = 0;
    };
    template <class F>
    struct Impl final : Callable {
        explicit Impl(F fn) : f(std::move(fn)) {}
        R call(Args... args) const override { return f(std::forward<Args>(args)...); }
        F f;
    };

    std::shared_ptr<const Callable> callable_;
};

}  // namespace Platform
