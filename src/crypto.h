// Software primitives that need no key store: SHA-256 and the system's
// cryptographic random source.
#pragma once

#include <array>
#include <cstdint>
#include <span>

typedef struct evp_pkey_st EVP_PKEY;

namespace qseal {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> bytes);

// Fills `out` from the system's cryptographic random source. Returns false when
// the source failed; `out` must then not be used.
bool randomBytes(std::span<std::uint8_t> out);

// A P-256 public key parsed once, for checking many ES256 signatures.
class Es256Verifier {
 public:
  // `point` in X9.63 uncompressed form. A point that is not on the curve
  // gives a verifier that accepts nothing.
  explicit Es256Verifier(std::span<const std::uint8_t, 65> point);
  ~Es256Verifier();
  Es256Verifier(const Es256Verifier&) = delete;
  Es256Verifier& operator=(const Es256Verifier&) = delete;

  // Whether `signature` (r then s, 32 bytes each, big-endian) is this key's
  // ECDSA signature of `digest`. False on any failure.
  bool verifies(const Digest& digest, std::span<const std::uint8_t, 64> signature) const;

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace qseal
