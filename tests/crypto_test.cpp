// The software checks the host makes of what its key store hands out.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bytes.h"
#include "crypto.h"
#include "keys/soft_key_service.h"

namespace qseal {
namespace {

// A signature is accepted only for the digest it signs, by the key that made
// it, whole: a verifier that took any well-formed pair would pass what a TPM
// signed with another program's key.
TEST(Es256VerifierTest, AcceptsOnlyTheKeysOwnSignatureOfTheDigest) {
  std::array<std::uint8_t, 32> secret{};
  secret[0] = 7;
  SoftKeyService keys(secret);
  const auto key = keys.makeKey(deviceOnlyAccess());
  const auto other = keys.makeKey(deviceOnlyAccess());
  const std::string message = "eyJ0eXAiOiJkcG9wK2p3dCJ9.eyJqdGkiOiJ4In0";
  const Digest digest = sha256(bytesOf(message));
  const RawSignature good = key->sign(bytesOf(message));
  struct Case {
    const char* name;
    std::function<void(PublicPoint&, Digest&, RawSignature&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as made", [](PublicPoint&, Digest&, RawSignature&) {}, true},
      {"r changed", [](PublicPoint&, Digest&, RawSignature& s) { s[5] ^= 1; }, false},
      {"s changed", [](PublicPoint&, Digest&, RawSignature& s) { s[40] ^= 0x80; }, false},
      {"r and s swapped", [](PublicPoint&, Digest&, RawSignature& s) { std::swap_ranges(s.begin(), s.begin() + 32, s.begin() + 32); }, false},
      {"zero signature", [](PublicPoint&, Digest&, RawSignature& s) { s.fill(0); }, false},
      {"other digest", [](PublicPoint&, Digest& d, RawSignature&) { d[31] ^= 1; }, false},
      {"other key", [&](PublicPoint& p, Digest&, RawSignature&) { p = other->publicPoint(); }, false},
      {"point off the curve", [](PublicPoint& p, Digest&, RawSignature&) { p[64] ^= 1; }, false},
      {"not an uncompressed point", [](PublicPoint& p, Digest&, RawSignature&) { p[0] = 0x05; }, false},
  };
  for (const Case& c : cases) {
    PublicPoint point = key->publicPoint();
    Digest d = digest;
    RawSignature s = good;
    c.change(point, d, s);
    const Es256Verifier verifier(point);
    EXPECT_EQ(verifier.verifies(d, s), c.accepted) << c.name;
    EXPECT_EQ(verifier.verifies(d, s), c.accepted) << c.name << ", asked twice";
  }
}

}  // namespace
}  // namespace qseal
