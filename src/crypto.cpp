#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace qseal {

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest out{};
  // One-shot EVP_Digest cannot fail for SHA-256 short of memory exhaustion,
  // which aborts elsewhere first.
  // Fetched once: EVP_sha256() alone makes every digest look the algorithm
  // up in the provider again, which costs more than hashing a proof.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_Digest(bytes.data(), bytes.size(), out.data(), nullptr, fetched != nullptr ? fetched : EVP_sha256(), nullptr);
  return out;
}

bool randomBytes(std::span<std::uint8_t> out) {
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace qseal
