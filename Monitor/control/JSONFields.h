#pragma once

// Field-level reading and writing for the JSON forms of control records and messages (for
// their .cpp files only). Readers throw ReadFailure and writers WriteFailure; the entry points
// catch them and return values, so nothing is thrown past them.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/foundation/Base64.h"
#include "Platform/foundation/Bytes.h"
#include "Platform/foundation/UUID.h"

namespace Monitor::JSONFields {

using nlohmann::json;

struct ReadFailure {
    std::string description;
};
struct WriteFailure {
    std::string description;
};

[[noreturn]] inline void fail(std::string description) {
    throw ReadFailure{std::move(description)};
}

inline const json& object(const json& value, const char* key) {
    if (!value.is_object()) fail(std::string("not an object: ") + key);
    return value;
}

inline const json& array(const json& value, const char* key) {
    if (!value.is_array()) fail(std::string("not an array: ") + key);
    return value;
}

// The value under `key`, or null when the key is missing or null.
inline const json* present(const json& o, const char* key) {
    const auto found = o.find(key);
    if (found == o.end() || found->is_null()) return nullptr;
    return &*found;
}

template <class T>
T as(const json& value, const char* key);

template <class I>
requires std::is_integral_v<I> &&(!std::is_same_v<I, bool>)I
    integer(const json& value, const char* key) {
    using Limits = std::numeric_limits<I>;
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(Limits::max())) return static_cast<I>(u);
    } else if (value.is_number_integer()) {
        const auto s = value.get<std::int64_t>();
        if constexpr (std::is_signed_v<I>) {
            if (s >= static_cast<std::int64_t>(Limits::min()) &&
                s <= static_cast<std::int64_t>(Limits::max())) {
                return static_cast<I>(s);
            }
        } else {
            if (s >= 0 && static_cast<std::uint64_t>(s) <= Limits::max()) return static_cast<I>(s);
        }
    } else if (value.is_number_float()) {
        // A whole number written with a fraction part (7.0) still fits.
        const double d = value.get<double>();
        // Both bounds exclusive: a literal just beyond a 64-bit limit rounds onto the limit as
        // a double and must not pass as fitting.
        const double upper = static_cast<double>(Limits::max()) + 1.0;
        const double lower = static_cast<double>(Limits::min()) - 1.0;
        if (std::isfinite(d) && d == std::trunc(d) && d > lower && d < upper) {
            return static_cast<I>(d);
        }
    }
    fail(std::string("bad integer: ") + key);
}

template <class T>
T as(const json& value, const char* key) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) fail(std::string("not a Boolean: ") + key);
        return value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        return integer<T>(value, key);
    } else if constexpr (std::is_same_v<T, double>) {
        if (!value.is_number()) fail(std::string("not a number: ") + key);
        return value.get<double>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) fail(std::string("not a string: ") + key);
        return value.get<std::string>();
    } else if constexpr (std::is_same_v<T, Platform::Bytes>) {
        if (!value.is_string()) fail(std::string("not base64: ") + key);
        auto bytes = Platform::base64Decoded(value.get_ref<const std::string&>());
        if (!bytes) fail(std::string("not base64: ") + key);
        return std::move(*bytes);
    } else if constexpr (std::is_same_v<T, Platform::UUID>) {
        if (!value.is_string()) fail(std::string("not a UUID: ") + key);
        const auto id = Platform::UUID::fromString(value.get_ref<const std::string&>());
        if (!id) fail(std::string("not a UUID: ") + key);
        return *id;
    } else {  // a list of integers
        using Element = typename T::value_type;
        T list;
        for (const auto& element : array(value, key))
            list.push_back(integer<Element>(element, key));
        return list;
    }
}

template <class T>
T required(const json& o, const char* key) {
    const json* value = present(o, key);
    if (value == nullptr) fail(std::string("missing ") + key);
    return as<T>(*value, key);
}

template <class T>
std::optional<T> optional(const json& o, const char* key) {
    const json* value = present(o, key);
    if (value == nullptr) return std::nullopt;
    return as<T>(*value, key);
}

inline json value(double number) {
    if (!std::isfinite(number)) throw WriteFailure{"a number is NaN or infinite"};
    return number;
}
inline json value(bool flag) {
    return flag;
}
inline json value(const std::string& text) {
    return text;
}
inline json value(const Platform::Bytes& bytes) {
    return Platform::base64Encoded(bytes);
}
inline json value(const Platform::UUID& id) {
    return id.uuidString();
}
template <class I>
requires std::is_integral_v<I> &&(!std::is_same_v<I, bool>)json value(I number) {
    if constexpr (std::is_signed_v<I>) {
        return static_cast<std::int64_t>(number);
    } else {
        return static_cast<std::uint64_t>(number);
    }
}
template <class I>
json value(const std::vector<I>& list) {
    json out = json::array();
    for (const auto element : list) out.push_back(value(element));
    return out;
}

// The field's value; a failure names the key, so that the caller can say what was refused.
template <class T>
json valueOf(const char* key, const T& field) {
    try {
        return value(field);
    } catch (const WriteFailure& failure) {
        throw WriteFailure{std::string(key) + ": " + failure.description};
    }
}

template <class T>
void put(json& o, const char* key, const T& field) {
    o[key] = valueOf(key, field);
}
template <class T>
void put(json& o, const char* key, const std::optional<T>& field) {
    if (field) o[key] = valueOf(key, *field);
}

}  // namespace Monitor::JSONFields
