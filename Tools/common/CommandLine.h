#pragma once

// The conventions every program of this project follows on its command line: --version, the
// defaults and exit codes in --help, ranges that read as numbers, and a mistake in the
// arguments told in one line that starts with the program's name, with exit code 2.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "KaldroBuildSettings.h"

namespace KaldroTools {

inline constexpr int exitBadArguments = 2;

// `exitCodes`: the program's codes besides 0 (done) and 2 (bad arguments).
inline void commandLine(CLI::App& app, const std::string& program,
                        std::map<int, std::string> exitCodes, const std::string& more = {}) {
    app.name(program);
    app.set_version_flag("--version", program + " " + Kaldro::BuildSettings::version);
    app.option_defaults()->always_capture_default();
    exitCodes.emplace(0, "done");
    exitCodes.emplace(exitBadArguments, "bad arguments");
    std::string footer = more.empty() ? std::string() : more + "\n\n";
    footer += "Exit codes:";
    for (const auto& [code, meaning] : exitCodes)
        footer += "\n  " + std::to_string(code) + "  " + meaning;
    app.footer(footer);
}

// Parses, printing help or the version when asked; otherwise the code to return (2 for a
// mistake), absent to go on.
inline std::optional<int> parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
        std::cerr << app.get_name() << ": " << error.what() << " (see " << app.get_name()
                  << " --help)\n";
        return exitBadArguments;
    }
    return std::nullopt;
}

// A number in [min, max], said as people write numbers.
inline CLI::Validator within(double min, double max) {
    const auto number = [](double value) {
        if (value == std::numeric_limits<double>::infinity()) return std::string("∞");
        char text[32];
        std::snprintf(text, sizeof text, "%.10g", value);
        return std::string(text);
    };
    const std::string range = "from " + number(min) + " to " + number(max);
    const std::string shown = "[" + number(min) + ", " + number(max) + "]";
    return CLI::Validator(
        [min, max, range](std::string& input) -> std::string {
            double value = 0;
            std::size_t used = 0;
            try {
                value = std::stod(input, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != input.size() || !(value >= min && value <= max))
                return "\"" + input + "\" is not a number " + range;
            return {};
        },
        shown);
}

}  // namespace KaldroTools
