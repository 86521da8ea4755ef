/*
 * Finds a display name for this computer. The machine-info text is scanned line by line, and a
 * matching value is unquoted. When that yields nothing, the kernel's host name is used.
 */
#include "Platform/foundation/ComputerName.h"

#include <unistd.h>

#include <climits>

#include "Platform/foundation/FileSystem.h"

namespace Platform {

namespace {

constexpr std::string_view key = "PRETTY_HOSTNAME=";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// One shell word: quotes removed, escapes inside double quotes and outside quotes resolved.
std::string unquoted(std::string_view value) {
    // Quoted and bare pieces join up: a"b c"d gives ab cd. Inside single quotes a backslash is an
    // ordinary character. A lone backslash at the end is kept, and an unclosed quote runs to the
    // end.
    std::string result;
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                result += c;
            }
        } else if (c == '\\' && i + 1 < value.size()) {
            result += value[++i];
        } else if (quote == '"' && c == '"') {
            quote = 0;
        } else if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else {
            result += c;
        }
    }
    return result;
}

}  // namespace

std::optional<std::string> prettyHostname(std::string_view machineInfo) {
    std::optional<std::string> found;
    while (!machineInfo.empty()) {
        const auto end = machineInfo.find('\n');
        const auto line = trimmed(machineInfo.substr(0, end));
        machineInfo =
            end == std::string_view::npos ? std::string_view{} : machineInfo.substr(end + 1);
        if (line.substr(0, key.size()) != key) continue;
        found = unquoted(line.substr(key.size()));  // the last assignment wins, as in a shell
    }
    // A later empty assignment overrides an earlier name, so the result is then absent.
    if (!found || found->empty()) return std::nullopt;
    return found;
}

std::optional<std::string> computerName(const std::filesystem::path& machineInfo) {
    if (const auto text = FileSystem::readFile(machineInfo, 64u << 10)) {
        if (auto pretty = prettyHostname(*text)) return pretty;
    }
    // The zeroed buffer is one byte longer than the size passed on, so the name stays terminated
    // even if gethostname cuts it short.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return std::nullopt;
    return std::string(host);
}

}  // namespace Platform
