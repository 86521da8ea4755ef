/*
 * Loads a whole fixture as raw bytes, with the path taken relative to KALDRO_FIXTURES_DIR, and
 * throws if the file cannot be opened.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

// The bytes of tests/fixtures/<path>.
inline std::vector<std::uint8_t> readFixture(const std::string& path) {
    std::ifstream file(std::string(KALDRO_FIXTURES_DIR) + "/" + path, std::ios::binary);
    if (!file) throw std::runtime_error("missing fixture " + path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace TestSupport
