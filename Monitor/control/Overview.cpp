#include "Monitor/control/Overview.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/foundation/Characters.h"

namespace Monitor {

namespace {

// floor/ceil results as integers, saturating instead of overflowing.
std::int64_t saturated(double value) {
    constexpr double limit = 9.0e18;
    if (std::isnan(value)) return 0;
    if (value <= -limit) return std::numeric_limits<std::int64_t>::min();
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

}  // namespace

bool Overview::isValid() const {
    if (!std::isfinite(binSeconds) || !(binSeconds > 0.001)) return false;
    if (!std::isfinite(startSeconds) || !(startSeconds >= 0)) return false;
    if (peaks.size() != rms.size() || peaks.empty() || peaks.size() > maxBins) return false;
    if (projectName && !Platform::hasAtMostCharacters(*projectName, maxNameCharacters))
        return false;
    if (track && (*track < 1 || *track > 9999)) return false;
    if (trackName && !Platform::hasAtMostCharacters(*trackName, maxNameCharacters)) return false;
    if (sourceStamp && !std::isfinite(*sourceStamp)) return false;
    return true;
}

double Overview::endSeconds() const {
    return startSeconds + static_cast<double>(peaks.size()) * binSeconds;
}

std::vector<std::optional<LevelBin>> Overview::columns(std::int64_t count, double from,
                                                       double to) const {
    if (count <= 0 || !(from < to) || !std::isfinite(from) || !std::isfinite(to) || !isValid()) {
        return {};
    }
    std::vector<std::optional<LevelBin>> result(static_cast<std::size_t>(count));
    const auto n = static_cast<std::int64_t>(peaks.size());
    const double span = to - from;
    const double total = binSeconds * static_cast<double>(n);
    for (std::int64_t i = 0; i < count; ++i) {
        const double colStart =
            from + (static_cast<double>(i) / static_cast<double>(count)) * span - startSeconds;
        const double colEnd =
            from + (static_cast<double>(i + 1) / static_cast<double>(count)) * span - startSeconds;
        if (!(colEnd > 0 && colStart < total)) continue;
        const std::int64_t first =
            std::max<std::int64_t>(0, saturated(std::floor(colStart / binSeconds)));
        const std::int64_t last = saturated(std::ceil(colEnd / binSeconds));
        const std::int64_t end = std::min(n, std::max(first + 1, last));
        if (first >= end) continue;
        std::uint8_t peak = 0;
        double squares = 0;
        for (auto b = first; b < end; ++b) {
            peak = std::max(peak, peaks[static_cast<std::size_t>(b)]);
            const double level = rms[static_cast<std::size_t>(b)] / 255.0;
            squares += level * level;
        }
        result[static_cast<std::size_t>(i)] = LevelBin{
            static_cast<float>(peak) / 255.0f,
            static_cast<float>(std::sqrt(squares / static_cast<double>(end - first))), false};
    }
    return result;
}

}  // namespace Monitor
