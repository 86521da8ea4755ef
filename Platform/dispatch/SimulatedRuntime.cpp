/*
 * Runs dispatched blocks on the calling thread against a virtual clock. The runtime and its queues
 * share one `Core`, whose map orders pending blocks by deadline, then by submission number.
 * Submitting only inserts into that map; blocks run one at a time when `runUntilIdle` or `advance`
 * takes them out. Queues hold the `Core` weakly, so a queue that outlives its runtime silently
 * drops what is submitted to it.
 */
#include "Platform/dispatch/SimulatedRuntime.h"

#include "Platform/foundation/Precondition.h"

namespace Platform {

struct SimulatedRuntime::Core {
    using Key = std::pair<std::uint64_t, std::uint64_t>;  // deadline, submission number

    DispatchTime now{1'000'000'000};
    double wallStart = 0;
    std::uint64_t nextNumber = 0;
    std::map<Key, std::pair<const DispatchQueue*, std::function<void()>>> pending;
    const DispatchQueue* current = nullptr;

    // The growing number keeps keys unique, so `emplace` cannot reject a block: two blocks due at
    // 5 get (5, 0) and (5, 1) and run in that order.
    void submit(const DispatchQueue* queue, DispatchTime at, std::function<void()> block) {
        pending.emplace(Key{at.nanoseconds, nextNumber++}, std::pair{queue, std::move(block)});
    }

    // Runs the earliest block due at or before `limit`; false when there is none.
    bool runNext(DispatchTime limit) {
        if (pending.empty()) return false;
        auto first = pending.begin();
        if (first->first.first > limit.nanoseconds) return false;
        // The clock jumps to the deadline but never back: with the clock at 8 after an `elapse`, a
        // block due at 5 runs at 8.
        if (first->first.first > now.nanoseconds) now = DispatchTime{first->first.first};
        // Taken out of the map before the call, so the block can submit more work freely and no
        // longer counts as pending.
        auto [queue, block] = std::move(first->second);
        pending.erase(first);
        precondition(current == nullptr, "simulated blocks do not nest");
        current = queue;
        // A destructor does the reset so that a block that throws also leaves no queue current.
        struct Reset {
            const DispatchQueue*& current;
            ~Reset() { current = nullptr; }
        } reset{current};
        block();
        return true;
    }
};

namespace {

class SimulatedQueue final : public DispatchQueue {
  public:
    SimulatedQueue(std::weak_ptr<SimulatedRuntime::Core> core, std::string label)
        : core_(std::move(core)), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }

    void async(std::function<void()> block) override {
        if (auto core = core_.lock()) core->submit(this, core->now, std::move(block));
    }

    void asyncAfter(std::chrono::nanoseconds delay,
                    std::shared_ptr<DispatchWorkItem> item) override {
        auto core = core_.lock();
        if (!core) return;
        const auto wait = std::max(delay, std::chrono::nanoseconds(0));
        core->submit(this, core->now + wait, [item = std::move(item)] { item->perform(); });
    }

    bool isCurrent() const override {
        auto core = core_.lock();
        return core && core->current == this;
    }

    DispatchTime now() const override {
        auto core = core_.lock();
        return core ? core->now : DispatchTime{};
    }

    double wallNow() const override {
        auto core = core_.lock();
        if (!core) return 0;
        // The monotonic clock's 1 s start is taken off first: at 3,500,000,000 ns the wall clock
        // reads `wallStart` + 2.5.
        return core->wallStart + static_cast<double>(core->now.nanoseconds - 1'000'000'000) / 1e9;
    }

  private:
    std::weak_ptr<SimulatedRuntime::Core> core_;
    std::string label_;
};

}  // namespace

SimulatedRuntime::SimulatedRuntime(double wallStart) : core_(std::make_shared<Core>()) {
    core_->wallStart = wallStart;
}

SimulatedRuntime::~SimulatedRuntime() {
    // Pending blocks may own components whose destructors submit more work: drain until empty.
    while (!core_->pending.empty()) {
        // Blocks are destroyed without running. What their destructors submit lands in the member
        // map, not in the one being cleared, and the next turn takes it.
        auto pending = std::move(core_->pending);
        core_->pending.clear();
        pending.clear();
    }
}

std::shared_ptr<DispatchQueue> SimulatedRuntime::makeQueue(std::string label) {
    return std::make_shared<SimulatedQueue>(core_, std::move(label));
}

DispatchTime SimulatedRuntime::now() const {
    return core_->now;
}

double SimulatedRuntime::wallNow() const {
    return core_->wallStart + static_cast<double>(core_->now.nanoseconds - 1'000'000'000) / 1e9;
}

void SimulatedRuntime::stepWallClock(double seconds) {
    core_->wallStart += seconds;
}

// The limit is read afresh each turn, so a block that calls `elapse` can make later ones due
// within this call.
std::size_t SimulatedRuntime::runUntilIdle() {
    std::size_t count = 0;
    while (core_->runNext(core_->now)) ++count;
    return count;
}

void SimulatedRuntime::advance(std::chrono::nanoseconds by) {
    precondition(by.count() >= 0, "time only moves forward");
    // Fixed before anything runs. Advancing 3 s from 1 s gives 4 s: a block due at 2 s that
    // schedules another 1 s later sees that one run too, at 3 s.
    const auto target = core_->now + by;
    while (core_->runNext(target)) {
    }
    // A block that took time (`elapse`) may have carried the clock past the target already.
    if (target > core_->now) core_->now = target;
}

void SimulatedRuntime::advance(double seconds) {
    advance(Platform::seconds(seconds));
}

void SimulatedRuntime::elapse(std::chrono::nanoseconds duration) {
    precondition(core_->current != nullptr, "only a running block takes time");
    precondition(duration.count() >= 0, "time only moves forward");
    core_->now = core_->now + duration;
}

std::size_t SimulatedRuntime::pendingCount() const {
    return core_->pending.size();
}

}  // namespace Platform
