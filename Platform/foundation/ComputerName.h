#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

// The name people gave this computer: PRETTY_HOSTNAME from machine-info (systemd's
// "hostnamectl set-hostname --pretty"), else the host name; absent when both are empty or
// unreadable.
std::optional<std::string> computerName(
    const std::filesystem::path& machineInfo = "/etc/machine-info");

// PRETTY_HOSTNAME's value in the text of a machine-info file (shell-style assignments, the
// value optionally quoted with ' or " and \ escapes inside double quotes); absent when missing
// or empty.
std::optional<std::string> prettyHostname(std::string_view machineInfo);

}  // namespace Platform
