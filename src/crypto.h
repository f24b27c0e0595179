// Software primitives that need no key store: SHA-256 and the system's
// cryptographic random source.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qseal {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> bytes);

// Fills `out` from the system's cryptographic random source. Returns false when
// the source failed; `out` must then not be used.
bool randomBytes(std::span<std::uint8_t> out);

}  // namespace qseal
