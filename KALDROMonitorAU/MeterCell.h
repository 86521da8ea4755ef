#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>

namespace KALDROMonitorAU {

// Two peak values, [0] left and [1] right, in one 8-byte word: the render thread only raises
// them; the panel reads and clears both at once.
class MeterCell {
  public:
    // Raises each value to the given peak if the peak is larger; NaN raises nothing.
    // Render thread only; no allocation, lock or system call (lock-free compare-exchange).
    void raise(float left, float right) noexcept {
        auto word = bits_.load(std::memory_order_relaxed);
        for (;;) {
            const auto current = unpack(word);
            const float newLeft = left > current[0] ? left : current[0];
            const float newRight = right > current[1] ? right : current[1];
            if (newLeft == current[0] && newRight == current[1]) return;
            if (bits_.compare_exchange_weak(word, pack(newLeft, newRight),
                                            std::memory_order_relaxed)) {
                return;
            }
        }
    }

    // A mono signal: raises the left value to `peak`, then the right value to the left one, so
    // both meters show it. Render thread only; no allocation, lock or system call.
    void raiseMono(float peak) noexcept {
        auto word = bits_.load(std::memory_order_relaxed);
        for (;;) {
            const auto current = unpack(word);
            const float newLeft = peak > current[0] ? peak : current[0];
            const float newRight = newLeft > current[1] ? newLeft : current[1];
            if (newLeft == current[0] && newRight == current[1]) return;
            if (bits_.compare_exchange_weak(word, pack(newLeft, newRight),
                                            std::memory_order_relaxed)) {
                return;
            }
        }
    }

    std::array<float, 2> read() const noexcept {
        return unpack(bits_.load(std::memory_order_relaxed));
    }

    // Reads both values and clears both with one 8-byte exchange.
    std::array<float, 2> take() noexcept {
        return unpack(bits_.exchange(0, std::memory_order_relaxed));
    }

    void clear() noexcept { bits_.store(0, std::memory_order_relaxed); }

  private:
    static std::uint64_t pack(float left, float right) noexcept {
        return std::uint64_t{std::bit_cast<std::uint32_t>(left)} |
               (std::uint64_t{std::bit_cast<std::uint32_t>(right)} << 32);
    }
    static std::array<float, 2> unpack(std::uint64_t word) noexcept {
        return {std::bit_cast<float>(static_cast<std::uint32_t>(word)),
                std::bit_cast<float>(static_cast<std::uint32_t>(word >> 32))};
    }

    std::atomic<std::uint64_t> bits_{0};  // 0 is 0.0f in both halves
};

}  // namespace KALDROMonitorAU
