#pragma once

#include <cstdint>
#include <string>

namespace Platform {

// An error from a platform call: a domain and that domain's numeric code.
struct Error {
    enum class Domain { osStatus, posix };

    Domain domain = Domain::osStatus;
    std::int64_t code = 0;

    static Error osStatus(std::int64_t code) { return Error{Domain::osStatus, code}; }
    static Error posix(std::int64_t code) { return Error{Domain::posix, code}; }

    std::string description() const {
        return (domain == Domain::osStatus ? "OSStatus " : "POSIX ") + std::to_string(code);
    }

    friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace Platform
