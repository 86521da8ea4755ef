#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Bench {

// Console output as usual, then one line per (measured, baseline) pair: the measured run's
// time per iteration as a multiple of the baseline's, both from this same run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
                for (const auto& [name, counter] : run.counters) {
                    counters_[run.benchmark_name() + "#" + name] = counter.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints the ratios; false if any pair exceeds its limit (a limit of 0 means none).
    bool printRatios(const std::vector<std::pair<std::string, std::string>>& pairs,
                     const std::map<std::string, double>& limits = {}) const {
        bool withinLimits = true;
        std::printf("\n%-46s %-22s %8s\n", "measured", "baseline", "ratio");
        for (const auto& [measured, baseline] : pairs) {
            const auto m = times_.find(measured);
            const auto b = times_.find(baseline);
            if (m == times_.end() || b == times_.end() || b->second <= 0) continue;
            const double ratio = m->second / b->second;
            const auto limit = limits.find(measured);
            const bool over = limit != limits.end() && ratio > limit->second;
            withinLimits = withinLimits && !over;
            std::printf("%-46s %-22s %7.2fx%s\n", measured.c_str(), baseline.c_str(), ratio,
                        over ? "  (over target)" : "");
        }
        return withinLimits;
    }

    // A counter of the first run whose name starts with `benchmark`; −1 if there is none.
    double counter(const std::string& benchmark, const std::string& name) const {
        for (const auto& [key, value] : counters_) {
            if (key.rfind(benchmark, 0) == 0 && key.size() > name.size() &&
                key.compare(key.size() - name.size() - 1, std::string::npos, "#" + name) == 0) {
                return value;
            }
        }
        return -1;
    }

  private:
    std::map<std::string, double> times_;
    std::map<std::string, double> counters_;
};

}  // namespace Bench
