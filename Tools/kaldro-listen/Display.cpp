#include "Display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace KaldroListen {

namespace {

// Converts linear amplitude to decibels relative to 1.0: 0.5 gives about -6.0. Zero has no finite
// logarithm, so it reads as -120, which keeps "-inf" out of the JSON numbers.
double decibels(float amplitude) {
    return amplitude > 0 ? 20 * std::log10(static_cast<double>(amplitude)) : -120;
}

std::string number(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

// Maps -60 to 0 dB linearly onto the width and clamps what lies outside. At -15 dB the fraction is
// 0.75, so a width of 40 lights 30 cells. Width counts characters, not bytes: each block glyph
// takes three bytes in UTF-8.
std::string Display::bar(double db, int width) {
    const double fraction = std::clamp((db + 60) / 60, 0.0, 1.0);
    const int lit = static_cast<int>(std::lround(fraction * width));
    std::string out;
    for (int i = 0; i < width; ++i) out += i < lit ? "█" : "░";
    return out;
}

std::optional<std::string> Display::barsAndBeats(const Monitor::Transport& transport,
                                                 std::uint32_t sampleRate) {
    // The divisions below need a positive metre and sample rate. A missing denominator is
    // tolerated, and beats are then counted as quarters.
    if (!transport.tempo || !transport.timeSignatureNumerator || *transport.tempo <= 0 ||
        *transport.timeSignatureNumerator <= 0 || sampleRate == 0) {
        return std::nullopt;
    }
    // Tempo counts quarter notes; the metre counts in its own unit (eighths in 6/8).
    const double unit =
        transport.timeSignatureDenominator && *transport.timeSignatureDenominator > 0
            ? static_cast<double>(*transport.timeSignatureDenominator) / 4
            : 1;
    // Samples to seconds, to quarter notes, to metre units. Sample 96000 at 48 kHz and 120 BPM is
    // 2 s, or 4 quarters: "2:1" in 4/4. In 6/8 the unit is 2, giving 8 eighths: "2:3".
    const double beats =
        static_cast<double>(transport.songSample) / sampleRate * *transport.tempo / 60 * unit;
    const auto perBar = *transport.timeSignatureNumerator;
    // A plain cast would round toward zero and count the last beat before the start as the first
    // one after it. With floor, -0.5 beats becomes -1, which in 4/4 gives bar -1 and beat 3,
    // printed as "0:4".
    const auto whole = static_cast<std::int64_t>(std::floor(beats));
    // Floor division, so that a count-in before the song's start reads bar 0, −1, …
    const auto bar = whole >= 0 ? whole / perBar : -((-whole + perBar - 1) / perBar);
    const auto beat = whole - bar * perBar;
    return std::to_string(bar + 1) + ":" + std::to_string(beat + 1);
}

void Display::connecting(const std::string& where) {
    std::lock_guard guard(lock_);
    if (!json_) std::cout << "Connecting to " << where << " …" << std::endl;
}

void Display::showCode(const std::string& code) {
    std::lock_guard guard(lock_);
    // Set before the output form is chosen, so isPairing() answers the same in JSON mode. It stays
    // true until connected() clears it.
    pairing_ = true;
    if (json_) {
        std::cout << "{\"pairingCode\": \"" << code << "\"}" << std::endl;
        return;
    }
    // Six characters are split for easier comparison, "123456" becoming "123 456"; a code of
    // another length is shown as it is. The JSON form above keeps the code unspaced.
    const auto spaced = code.size() == 6 ? code.substr(0, 3) + " " + code.substr(3) : code;
    std::cout << "\n  Pairing. Check that the plug-in's panel shows the same number:\n\n"
              << "        " << (terminal_ ? "\x1b[1m" : "") << spaced
              << (terminal_ ? "\x1b[0m" : "") << "\n\n"
              << "  Then press 一致 (match) on the panel.\n"
              << std::endl;
}

void Display::connected(bool resumed, std::int64_t securityVersion) {
    std::lock_guard guard(lock_);
    pairing_ = false;
    if (json_) {
        std::cout << "{\"connected\": true, \"resumed\": " << (resumed ? "true" : "false")
                  << ", \"securityVersion\": " << securityVersion << "}" << std::endl;
        return;
    }
    std::cout << (resumed ? "Connected (paired before)" : "Paired and connected")
              << (securityVersion >= 2
                      ? ", security version 2: the audio and the control connection are encrypted."
                      : ", security version 1: the audio is authenticated but not encrypted.")
              << std::endl;
}

void Display::note(const std::string& line) {
    std::lock_guard guard(lock_);
    clearLive();
    if (json_) {
        // The replace handler substitutes invalid UTF-8 in the text, where the default handler
        // would throw. An indent of -1 keeps the object on one line.
        std::cout << nlohmann::json{{"note", line}}.dump(-1, ' ', false,
                                                         nlohmann::json::error_handler_t::replace)
                  << std::endl;
    } else {
        std::cout << line << std::endl;
    }
}

std::string Display::outcomeText(Monitor::TransportResult::Outcome outcome) {
    using Outcome = Monitor::TransportResult::Outcome;
    switch (outcome) {
        case Outcome::done:
            return "done";
        case Outcome::notApplied:
            return "not applied: the DAW did not take it";
        case Outcome::logicNotRunning:
            return "not applied: the DAW is not running";
        case Outcome::appNotResponding:
            return "no answer: the desktop companion is not running or not responding";
        case Outcome::notTrusted:
            return "refused: this computer is not trusted";
        default:
            // An outcome without its own sentence still yields text, built from its raw value.
            return "not applied (" + std::string(Monitor::rawValue(outcome)) + ")";
    }
}

void Display::commandResult(Monitor::TransportCommand::Action action,
                            Monitor::TransportResult::Outcome outcome) {
    std::lock_guard guard(lock_);
    clearLive();
    const std::string name(Monitor::rawValue(action));
    if (json_) {
        std::cout
            << nlohmann::json{{"command", name}, {"outcome", Monitor::rawValue(outcome)}}.dump()
            << std::endl;
    } else {
        std::cout << name << ": " << outcomeText(outcome) << std::endl;
    }
}

void Display::recordingFile(const std::string& path, const std::string& why) {
    std::lock_guard guard(lock_);
    clearLive();
    if (json_) {
        // A path on Linux is a string of bytes that need not be UTF-8, so invalid sequences are
        // replaced here too.
        std::cout << nlohmann::json{{"recording", path}, {"reason", why}}.dump(
                         -1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << std::endl;
    } else {
        std::cout << why << ": recording on in " << path << std::endl;
    }
}

void Display::clearLive() {
    if (!redrawsInPlace() || liveLines_ == 0) return;
    // The first escape moves the cursor up liveLines_ lines to column one, the second erases from
    // there to the end of the screen. This relies on the cursor standing just below the block,
    // which is why other output clears the block first.
    std::cout << "\x1b[" << liveLines_ << "F\x1b[J";
    // With the count at zero, a second call before the next frame does nothing and cannot erase
    // ordinary lines.
    liveLines_ = 0;
}

std::string Display::statsJSON(const ListenSession::View& view, std::pair<float, float> peaks) {
    if (!view.stream) return "{}";
    const auto& s = view.stats;
    const auto [peakL, peakR] = peaks;
    const bool playing = view.transport && view.transport->isPlaying;
    const auto position =
        view.transport ? barsAndBeats(*view.transport, view.stream->sampleRate) : std::nullopt;
    std::ostringstream line;
    line << "{\"playing\": " << (playing ? "true" : "false")
         << ", \"bufferedMilliseconds\": " << number(s.bufferedMilliseconds, 1)
         << ", \"packets\": " << s.packetsReceived << ", \"duplicates\": " << s.duplicates
         << ", \"late\": " << s.late << ", \"rejected\": " << s.rejected
         << ", \"gapFrames\": " << s.gapFrames << ", \"skippedFrames\": " << s.skippedFrames
         << ", \"trimmedFrames\": " << s.trimmedFrames << ", \"waitingFrames\": " << s.waitingFrames
         << ", \"nacksSent\": " << s.nacksSent << ", \"underrunFrames\": " << s.underrunFrames
         << ", \"levelL\": " << number(decibels(peakL), 1)
         << ", \"levelR\": " << number(decibels(peakR), 1);
    if (view.outputPeriodFrames > 0) line << ", \"periodFrames\": " << view.outputPeriodFrames;
    if (s.driftPpm) {
        line << ", \"driftPpm\": " << number(*s.driftPpm, 1)
             << ", \"driftOffsetMs\": " << number(s.driftOffsetMs.value_or(0), 1)
             << ", \"resampling\": " << (s.resampling ? "true" : "false");
    }
    if (view.roundTripMilliseconds) {
        line << ", \"roundTripMilliseconds\": " << number(*view.roundTripMilliseconds, 1);
    }
    line << ", \"securityVersion\": " << view.securityVersion;
    if (view.transport) {
        const auto& t = *view.transport;
        line << ", \"songSample\": " << t.songSample;
        if (t.tempo) line << ", \"tempo\": " << number(*t.tempo, 2);
        if (t.timeSignatureNumerator && t.timeSignatureDenominator) {
            line << ", \"timeSignature\": \"" << *t.timeSignatureNumerator << "/"
                 << *t.timeSignatureDenominator << "\"";
        }
    }
    if (position) line << ", \"position\": \"" << *position << "\"";
    line << "}";
    return line.str();
}

void Display::frame(const ListenSession::View& view, std::pair<float, float> peaks) {
    std::lock_guard guard(lock_);
    if (!view.stream) return;
    // Stored ahead of the JSON branch so that lastPeaks() works in both forms. A call without a
    // stream has already returned and leaves the earlier peaks in place.
    lastPeaks_ = peaks;
    const auto& s = view.stats;
    const auto [peakL, peakR] = peaks;
    const bool playing = view.transport && view.transport->isPlaying;
    const auto position =
        view.transport ? barsAndBeats(*view.transport, view.stream->sampleRate) : std::nullopt;
    if (json_) {
        std::cout << statsJSON(view, peaks) << std::endl;
        return;
    }
    clearLive();
    std::ostringstream out;
    // The printed figure stops at -60, where the bar is empty; the JSON statistics report lower
    // levels unclamped.
    out << " L " << bar(decibels(peakL), 40) << " " << number(std::max(-60.0, decibels(peakL)), 1)
        << " dB\n"
        << " R " << bar(decibels(peakR), 40) << " " << number(std::max(-60.0, decibels(peakR)), 1)
        << " dB\n"
        << " " << (playing ? "▶ playing" : "■ stopped");
    if (position) out << "   bar " << *position;
    out << "   buffer " << number(s.bufferedMilliseconds, 0) << " ms";
    if (view.roundTripMilliseconds)
        out << "   round trip " << number(*view.roundTripMilliseconds, 1) << " ms";
    out << "\n packets " << s.packetsReceived << "  duplicates " << s.duplicates << "  late "
        << s.late << "  rejected " << s.rejected << "  gaps " << s.gapFrames << "  NACKs "
        << s.nacksSent << "\n";
    std::cout << out.str() << std::flush;
    // Must equal the number of newlines written above: left, right, transport and packets make 4.
    // A line added to the block has to be counted here, or clearLive() leaves a stale line behind.
    if (redrawsInPlace()) liveLines_ = 4;
}

void Display::bye() {
    std::lock_guard guard(lock_);
    clearLive();
    std::cout << (json_ ? "{\"bye\": true}" : "bye") << std::endl;
}

}  // namespace KaldroListen
