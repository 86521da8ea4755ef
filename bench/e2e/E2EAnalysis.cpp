/*
 * Generates the test signal as a pure function of the frame number and judges a recording against
 * it. findClicks turns the left channel into a list of clicks with latencies,
 * leaveOutReceivingGaps prunes that list in place, and latencyOf reduces it to a median and a 99th
 * percentile. continuityOf takes the same list as its coarse estimate of the path's delay, then
 * fits the right channel's tones around it window by window. Nothing is kept between calls, but
 * clicks must be in order of emission and jumps in order of their frame, since both are walked
 * forward once.
 */
#include "E2EAnalysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace KaldroE2E {

namespace {

struct Tone {
    double hertz;
    double amplitude;
};
// The amplitudes add up to 0.6, so the sum cannot reach full scale.
constexpr std::array<Tone, 5> tones = {
    {{211, 0.12}, {347, 0.12}, {563, 0.12}, {881, 0.12}, {1307, 0.12}}};
constexpr std::int64_t window = 64;

// Radians per frame, so a phase is this times a frame number, which may be fractional.
double omega(const Tone& tone) {
    return 2 * std::numbers::pi * tone.hertz / sampleRate;
}

}  // namespace

float Signal::left(std::int64_t frame) {
    const auto at = frame % clickPeriod;
    // The remainder of a negative frame is negative or zero in C++, so the sign needs its own
    // test. Within a click, frame 5 gives about 0.38 and frame 6 about 0.44, which is why
    // clickRise is 6 for a half height of 0.4.
    if (frame < 0 || at >= clickLength) return 0;
    return clickHeight * static_cast<float>(std::sin(std::numbers::pi * static_cast<double>(at) /
                                                     static_cast<double>(clickLength)));
}

double Signal::right(double frame) {
    double sum = 0;
    for (const auto& tone : tones) sum += tone.amplitude * std::sin(omega(tone) * frame);
    return sum;
}

std::vector<Click> findClicks(std::span<const float> recorded, std::int64_t from, std::int64_t to) {
    std::vector<Click> found;
    const auto size = static_cast<std::int64_t>(recorded.size());
    // Rounds up to the first period starting at or after from: 288000 gives 24, 288001 gives 25.
    // Only periods that end by to are used, so 288000 to 2688000 holds 200 clicks.
    const auto first = (from + Signal::clickPeriod - 1) / Signal::clickPeriod;
    for (auto start = first * Signal::clickPeriod; start + Signal::clickPeriod <= to;
         start += Signal::clickPeriod) {
        Click click;
        click.emitted = start + Signal::clickRise;
        // The search covers one period, so a latency found here is below 12000 frames, a quarter
        // of a second. The absolute value also finds a click whose polarity was inverted.
        for (auto at = click.emitted; at < std::min(size, click.emitted + Signal::clickPeriod);
             ++at) {
            if (std::fabs(recorded[static_cast<std::size_t>(at)]) > Signal::clickHeight / 2) {
                click.latency = at - click.emitted;
                break;
            }
        }
        // An unheard click is kept without a latency, so that it still counts in the total.
        found.push_back(click);
    }
    return found;
}

void leaveOutReceivingGaps(std::vector<Click>& clicks, const std::vector<Jump>& jumps) {
    std::optional<std::int64_t> latency;
    // The latency outlives each call of the predicate because it is captured by reference. Clicks
    // before the first heard one are kept, as nothing says yet when they were due.
    std::erase_if(clicks, [&](const Click& click) {
        if (click.latency) latency = click.latency;
        if (!latency) return false;
        const auto heard = click.emitted + *latency;
        // The click's 32 frames are tested against the gap widened by 64 on each side. With
        // latency 960, a click emitted at 12006 is due at 12966, so a jump at 12900 of size 512
        // drops it.
        return std::any_of(jumps.begin(), jumps.end(), [&](const Jump& jump) {
            return jump.atReceiver && heard + Signal::clickLength > jump.at - 64 &&
                   heard < jump.at + jump.size + 64;
        });
    });
}

Latency latencyOf(const std::vector<Click>& clicks) {
    Latency result;
    result.clicks = clicks.size();
    std::vector<double> ms;
    for (const auto& click : clicks) {
        if (click.latency) ms.push_back(static_cast<double>(*click.latency) * 1000 / sampleRate);
    }
    result.heard = ms.size();
    // Both figures stay 0 here, so only heard tells this from a path without delay.
    if (ms.empty()) return result;
    std::sort(ms.begin(), ms.end());
    // Nearest rank: of 10 values, the median is index 4 and the 99th percentile index 9.
    const auto rank = [&](double p) {
        const auto index =
            static_cast<std::size_t>(std::ceil(p * static_cast<double>(ms.size()))) - 1;
        return ms[std::min(index, ms.size() - 1)];
    };
    result.medianMs = rank(0.5);
    result.p99Ms = rank(0.99);
    return result;
}

Continuity continuityOf(std::span<const float> recorded, const std::vector<Click>& clicks,
                        std::int64_t from, std::int64_t to, const std::vector<Jump>& jumps) {
    Continuity result;
    // Keeps every window inside the recording; from must not be negative.
    to = std::min(to, static_cast<std::int64_t>(recorded.size()));
    std::optional<double> delay;
    std::size_t nextClick = 0;
    std::size_t nextJump = 0;
    std::int64_t coarseHeardAt = 0;
    std::optional<std::int64_t> coarse;  // until a click is heard, the first one's latency
    for (const auto& click : clicks) {
        if (click.latency) {
            coarse = click.latency;
            break;
        }
    }
    std::vector<Jump> sending, receiving;
    for (const auto& jump : jumps) (jump.atReceiver ? receiving : sending).push_back(jump);
    std::int64_t run = 0;
    std::array<std::array<double, window>, tones.size()> sines{}, cosines{};
    for (auto start = from; start + window <= to; start += window) {
        // The latest click heard by the end of this window gives the path's latency.
        while (nextClick < clicks.size() &&
               clicks[nextClick].emitted + clicks[nextClick].latency.value_or(0) <= start) {
            if (clicks[nextClick].latency) {
                coarse = clicks[nextClick].latency;
                coarseHeardAt = clicks[nextClick].emitted + *clicks[nextClick].latency;
            }
            ++nextClick;
        }
        // A jump that has come out of the system: what follows is that much further along,
        // unless a click heard since says so already.
        while (nextJump < sending.size() && coarse &&
               start >= sending[nextJump].at + *coarse + 1024) {
            // A click heard since the jump came out already includes it, and subtracting again
            // would count it twice. Otherwise a latency of 960 and a jump of 256 give 704, and the
            // fitted delay moves along.
            if (coarseHeardAt < sending[nextJump].at + *coarse) {
                *coarse -= sending[nextJump].size;
                if (delay) *delay -= static_cast<double>(sending[nextJump].size);
            }
            ++nextJump;
        }
        // Spares windows from 512 frames before to 1024 after the jump. The 1024 equals the wait
        // in the loop above, so the corrected latency is in place when judging resumes.
        const auto nearJump = [&](std::int64_t latency) {
            for (const auto& jump : sending) {
                if (start + window > jump.at + latency - 512 && start < jump.at + latency + 1024)
                    return true;
            }
            return false;
        };
        // Until a click heard after the jump, or the time one would have been if the system
        // still worked: a system that goes silent there is judged again.
        const auto awaitingClick = [&] {
            for (const auto& jump : receiving) {
                // For a jump at 100000 of size 256, after is 100768. Judging resumes once a click
                // is heard from there on, or at 113280 at the latest.
                const auto after = jump.at + jump.size + 512;
                if (start + window > jump.at - 512 &&
                    (start < after ||
                     (coarseHeardAt < after && start < after + Signal::clickPeriod + 512)))
                    return true;
            }
            return false;
        };
        if (awaitingClick()) {
            // The run is left as it is, so bad windows on both sides of an excluded stretch count
            // as one gap, without the excluded frames in its length.
            result.excludedFrames += window;
            continue;
        }
        if (nearJump(0) || nearJump(coarse.value_or(0))) {
            result.excludedFrames += window;
            continue;
        }
        result.frames += window;
        bool silent = true;
        double energy = 0;
        for (std::int64_t j = 0; j < window; ++j) {
            const auto x = static_cast<double>(recorded[static_cast<std::size_t>(start + j)]);
            silent = silent && x == 0;
            energy += Signal::right(static_cast<double>(start + j)) *
                      Signal::right(static_cast<double>(start + j));
        }
        bool good = false;
        if (!silent && coarse) {
            // Starting from the last fit follows slow drift beyond the search range of one window.
            // Once it is 3 frames or more from the clicks' latency, the search starts from that
            // instead.
            const double centre = delay && std::fabs(*delay - static_cast<double>(*coarse)) < 3
                                      ? *delay
                                      : static_cast<double>(*coarse);
            // Since sin(a - b) = sin a cos b - cos a sin b, these tables serve all 81 candidate
            // delays, each needing only one sine and cosine per tone.
            for (std::size_t k = 0; k < tones.size(); ++k) {
                for (std::int64_t j = 0; j < window; ++j) {
                    const double phase = omega(tones[k]) * static_cast<double>(start + j);
                    sines[k][static_cast<std::size_t>(j)] = tones[k].amplitude * std::sin(phase);
                    cosines[k][static_cast<std::size_t>(j)] = tones[k].amplitude * std::cos(phase);
                }
            }
            double best = 1e300, bestDelay = centre;
            for (int step = -40; step <= 40; ++step) {
                const double d = centre + step * 0.05;
                std::array<double, tones.size()> c{}, s{};
                for (std::size_t k = 0; k < tones.size(); ++k) {
                    c[k] = std::cos(omega(tones[k]) * d);
                    s[k] = std::sin(omega(tones[k]) * d);
                }
                double error = 0;
                for (std::int64_t j = 0; j < window; ++j) {
                    double predicted = 0;
                    for (std::size_t k = 0; k < tones.size(); ++k) {
                        predicted += sines[k][static_cast<std::size_t>(j)] * c[k] -
                                     cosines[k][static_cast<std::size_t>(j)] * s[k];
                    }
                    const double e =
                        static_cast<double>(recorded[static_cast<std::size_t>(start + j)]) -
                        predicted;
                    error += e * e;
                }
                if (error < best) best = error, bestDelay = d;
            }
            good = best < 0.01 * energy;
            // Only a good fit updates the delay, so a damaged window cannot pull the next search
            // away.
            if (good) delay = bestDelay;
        }
        if (good) {
            run = 0;
            continue;
        }
        result.badFrames += window;
        if (silent) result.silentFrames += window;
        // A gap is counted at its first bad window: three in a row are one gap of 192 frames, or 4
        // ms.
        if (run == 0) ++result.gaps;
        run += window;
        result.longestGapMs =
            std::max(result.longestGapMs, static_cast<double>(run) * 1000 / sampleRate);
    }
    return result;
}

}  // namespace KaldroE2E
