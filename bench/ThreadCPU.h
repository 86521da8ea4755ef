#pragma once

// Per-thread CPU of this process from /proc/self/task/*/schedstat, in nanoseconds.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace Bench {

// CPU nanoseconds so far of every thread of this process, summed by thread name.
inline std::map<std::string, double> cpuByThreadName() {
    std::map<std::string, double> sums;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        double ns = 0;
        std::ifstream(task.path() / "schedstat") >> ns;
        sums[name] += ns;
    }
    return sums;
}

// The sum over threads whose names start with `prefix`.
inline double cpuOf(const std::map<std::string, double>& sums, const std::string& prefix) {
    double total = 0;
    for (const auto& [name, ns] : sums) {
        if (name.rfind(prefix, 0) == 0) total += ns;
    }
    return total;
}

}  // namespace Bench
