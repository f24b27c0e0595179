// Byte strings, and text seen as bytes and bytes as text without a copy: the
// key store, the codec and the request handler pass the same bytes both ways.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qseal {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view textOf(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace qseal
