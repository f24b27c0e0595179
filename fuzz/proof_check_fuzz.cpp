// ProofGuard::check on arbitrary bytes at every time: the first eight bytes
// give `now` (little-endian, so each input names its own time), the rest is
// the signing input. A refusal is an answer; any other exception, a crash or
// an accepted input that breaks what acceptance promises is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proof.h"

namespace {

// The key and origins of the seed proofs in corpus/proof_check, so that
// mutations start from inputs the guard accepts.
const qseal::ProofGuard& guard() {
  static const qseal::ProofGuard g{
      {{"kty", "EC"},
       {"crv", "P-256"},
       {"x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"},
       {"y", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}},
      {"https://app.example.com", "https://api.example.com:8443", "http://localhost:8080"}};
  return g;
}

bool isB64url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | data[i];
  const auto now = static_cast<std::int64_t>(bits);
  const std::string_view input(reinterpret_cast<const char*>(data + 8), size - 8);

  try {
    guard().check(input, now);
  } catch (qseal::Refusal) {
    return 0;
  }
  // Accepted: the form every signable input has.
  if (input.size() > 4096) std::abort();
  if (std::count(input.begin(), input.end(), '.') != 1) std::abort();
  if (!std::all_of(input.begin(), input.end(), [](char c) { return c == '.' || isB64url(c); })) std::abort();
  if (input.front() == '.' || input.back() == '.') std::abort();
  // Every acceptable iat lies in 1..99999999999, so now lies within 150 of it.
  if (now < 1 - 150 || now > 99999999999 + 150) std::abort();
  return 0;
}
