// The dispatch layer's costs on real threads, each beside a baseline from the same run:
// - queue hops: a block bouncing between two queues of the threaded runtime, beside the same
//   ping-pong between two plain threads through a mutex and condition variables;
// - timer lateness: how late the ticks of 5 ms and 50 ms repeating timers run after their
//   deadlines (median and 99th percentile), beside a plain thread sleeping until the same
//   deadlines;
// - tick cost: a repeating timer ticking as fast as it can (a 1 us interval), with the heap
//   allocations per tick, beside a block that posts itself again on its queue.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "Platform/dispatch/DispatchTimer.h"
#include "Platform/dispatch/ThreadedRuntime.h"
#include "RatioReporter.h"

// Every heap allocation of the process, to show what one tick costs in allocations.
std::atomic<std::uint64_t> allocations{0};

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Pairs with the malloc above, which GCC cannot see through.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr int hopsPerIteration = 1000;

void bounce(const std::shared_ptr<Platform::DispatchQueue>& from,
            const std::shared_ptr<Platform::DispatchQueue>& to, int remaining,
            std::promise<void>& done) {
    if (remaining == 0) {
        done.set_value();
        return;
    }
    to->async([from, to, remaining, &done] { bounce(to, from, remaining - 1, done); });
}

void BM_QueueHops(benchmark::State& state) {
    auto runtime = std::make_shared<Platform::ThreadedRuntime>(2);
    auto a = runtime->makeQueue("bench.a");
    auto b = runtime->makeQueue("bench.b");
    for (auto _ : state) {
        std::promise<void> done;
        a->async([&] { bounce(a, b, hopsPerIteration, done); });
        done.get_future().wait();
    }
    state.counters["hops_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * hopsPerIteration, benchmark::Counter::kIsRate);
}

void BM_ThreadPingPong(benchmark::State& state) {
    std::mutex lock;
    std::condition_variable changed;
    int turn = 0;  // guarded by lock: even for the main thread, odd for the other
    bool stop = false;
    std::thread other([&] {
        std::unique_lock guard(lock);
        while (true) {
            changed.wait(guard, [&] { return stop || turn % 2 == 1; });
            if (stop) return;
            ++turn;
            changed.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock guard(lock);
        for (int i = 0; i < hopsPerIteration / 2; ++i) {
            ++turn;
            changed.notify_all();
            changed.wait(guard, [&] { return turn % 2 == 0; });
        }
    }
    {
        std::lock_guard guard(lock);
        stop = true;
    }
    changed.notify_all();
    other.join();
    state.counters["hops_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * hopsPerIteration, benchmark::Counter::kIsRate);
}

// A timer is destroyed on its queue, like everything its handler touches.
void releaseOnQueue(Platform::DispatchQueue& queue,
                    std::unique_ptr<Platform::DispatchTimer>& timer) {
    std::promise<void> released;
    queue.async([&] {
        timer.reset();
        released.set_value();
    });
    released.get_future().wait();
}

constexpr int ticksPerIteration = 1000;

void BM_TimerTicks(benchmark::State& state) {
    auto runtime = std::make_shared<Platform::ThreadedRuntime>(2);
    auto queue = runtime->makeQueue("bench.ticks");
    std::uint64_t ticks = 0;
    std::uint64_t allocated = 0;
    for (auto _ : state) {
        std::promise<void> done;
        std::unique_ptr<Platform::DispatchTimer> timer;
        int remaining = ticksPerIteration;
        std::uint64_t before = 0;
        queue->async([&] {
            timer = std::make_unique<Platform::DispatchTimer>(
                queue, std::chrono::microseconds(1), std::chrono::microseconds(1),
                std::chrono::microseconds(0), [&] {
                    // Counted from the first tick: making the timer is not a tick.
                    if (remaining == ticksPerIteration) before = allocations.load();
                    if (--remaining == 0) {
                        allocated += allocations.load() - before;
                        ticks += ticksPerIteration - 1;
                        timer->cancel();
                        done.set_value();
                    }
                });
        });
        done.get_future().wait();
        releaseOnQueue(*queue, timer);
    }
    state.counters["allocations_per_tick"] =
        ticks > 0 ? static_cast<double>(allocated) / static_cast<double>(ticks) : 0.0;
    state.counters["ticks_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * ticksPerIteration, benchmark::Counter::kIsRate);
}

void BM_SelfPost(benchmark::State& state) {
    auto runtime = std::make_shared<Platform::ThreadedRuntime>(2);
    auto queue = runtime->makeQueue("bench.post");
    for (auto _ : state) {
        std::promise<void> done;
        int remaining = ticksPerIteration;
        std::function<void()> step = [&] {
            if (--remaining == 0) {
                done.set_value();
            } else {
                queue->async(step);
            }
        };
        queue->async(step);
        done.get_future().wait();
    }
}

struct Lateness {
    double medianMicroseconds = 0;
    double p99Microseconds = 0;
};

Lateness summarise(std::vector<double> late) {
    std::sort(late.begin(), late.end());
    const auto at = [&](double q) {
        return late[std::min(late.size() - 1,
                             static_cast<std::size_t>(q * static_cast<double>(late.size())))];
    };
    return {at(0.5), at(0.99)};
}

// Ticks of a repeating timer, each measured against its own deadline on the fixed grid.
Lateness timerLateness(std::chrono::milliseconds interval, int ticks) {
    auto runtime = std::make_shared<Platform::ThreadedRuntime>(2);
    auto queue = runtime->makeQueue("bench.timer");
    std::vector<double> late;
    late.reserve(static_cast<std::size_t>(ticks));
    std::promise<void> done;
    std::unique_ptr<Platform::DispatchTimer> timer;
    Platform::DispatchTime start;
    // The grid the timer keeps: after a late tick it skips the deadlines already passed.
    Platform::DispatchTime deadline;
    queue->async([&] {
        start = queue->now();
        deadline = start + interval;
        timer = std::make_unique<Platform::DispatchTimer>(
            queue, interval, interval, std::chrono::milliseconds(0), [&] {
                const auto now = Platform::ThreadedRuntime::monotonicNow();
                late.push_back(static_cast<double>((now - deadline).count()) / 1000.0);
                deadline = deadline + interval;
                while (deadline <= now) deadline = deadline + interval;
                if (static_cast<int>(late.size()) == ticks) {
                    timer->cancel();
                    done.set_value();
                }
            });
    });
    done.get_future().wait();
    releaseOnQueue(*queue, timer);
    return summarise(late);
}

Lateness sleepLateness(std::chrono::milliseconds interval, int ticks) {
    std::vector<double> late;
    const auto start = Clock::now();
    for (int i = 1; i <= ticks; ++i) {
        const auto deadline = start + interval * i;
        std::this_thread::sleep_until(deadline);
        late.push_back(std::chrono::duration<double, std::micro>(Clock::now() - deadline).count());
    }
    return summarise(late);
}

template <bool timer>
void lateness(benchmark::State& state) {
    const auto interval = std::chrono::milliseconds(state.range(0));
    const int ticks = static_cast<int>(2000 / state.range(0));  // two seconds of ticks
    Lateness measured;
    for (auto _ : state) {
        measured = timer ? timerLateness(interval, ticks) : sleepLateness(interval, ticks);
    }
    state.counters["late_median_us"] = measured.medianMicroseconds;
    state.counters["late_p99_us"] = measured.p99Microseconds;
}

void BM_TimerLateness(benchmark::State& state) {
    lateness<true>(state);
}
void BM_SleepUntilLateness(benchmark::State& state) {
    lateness<false>(state);
}

BENCHMARK(BM_QueueHops)->UseRealTime();
BENCHMARK(BM_ThreadPingPong)->UseRealTime();
BENCHMARK(BM_TimerTicks)->UseRealTime();
BENCHMARK(BM_SelfPost)->UseRealTime();
BENCHMARK(BM_TimerLateness)->Arg(5)->Arg(50)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SleepUntilLateness)->Arg(5)->Arg(50)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios({{"BM_QueueHops/real_time", "BM_ThreadPingPong/real_time"},
                          {"BM_TimerTicks/real_time", "BM_SelfPost/real_time"}});
    std::printf("queue hops: %.0f per second (plain threads: %.0f)\n",
                reporter.counter("BM_QueueHops", "hops_per_second"),
                reporter.counter("BM_ThreadPingPong", "hops_per_second"));
    std::printf("timer ticks: %.0f per second, %.2f heap allocations per tick\n",
                reporter.counter("BM_TimerTicks", "ticks_per_second"),
                reporter.counter("BM_TimerTicks", "allocations_per_tick"));
    for (const char* interval : {"5", "50"}) {
        const std::string timer = std::string("BM_TimerLateness/") + interval;
        const std::string sleep = std::string("BM_SleepUntilLateness/") + interval;
        const double timerP99 = reporter.counter(timer, "late_p99_us");
        const double sleepP99 = reporter.counter(sleep, "late_p99_us");
        std::printf(
            "%s ms timer lateness: median %.0f us, p99 %.0f us; sleep_until: median %.0f us, "
            "p99 %.0f us; p99 ratio %.2fx\n",
            interval, reporter.counter(timer, "late_median_us"), timerP99,
            reporter.counter(sleep, "late_median_us"), sleepP99,
            sleepP99 > 0 ? timerP99 / sleepP99 : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
