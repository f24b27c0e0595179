/*
 * Pins down the exact text that Codec writes and the text it refuses to read, since ids, keys and
 * signatures travel in these forms. Fixed vectors come first for each encoding, then round trips
 * over many lengths, so a wrong alphabet and a wrong group boundary both show. The id tests swap
 * the random source for a stub to fix the output or force a failure. Thumbprints are compared with
 * a known value and with a hash computed here from independently built JSON. No test shares state
 * with another.
 */
#include "codec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "crypto.h"
#include "keys/soft_key_service.h"
#include "patterns.h"

namespace qseal {
namespace {

// Takes ints so that hex values and characters can be mixed in one list. Each is cut to its low
// eight bits.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(B64url, EncodesWithTheUrlAlphabetAndNoPadding) {
  EXPECT_EQ(Codec::toB64url(bytes({0xFB, 0xFF})), "-_8");
  EXPECT_EQ(Codec::toB64url(Bytes{}), "");
  EXPECT_EQ(Codec::toB64url(std::string_view("f")), "Zg");
  EXPECT_EQ(Codec::toB64url(std::string_view("fo")), "Zm8");
  EXPECT_EQ(Codec::toB64url(std::string_view("foo")), "Zm9v");
  for (std::size_t n : {16u, 32u, 64u}) {
    std::string text = Codec::toB64url(Bytes(n, 0xFF));
    // This is 4n/3 rounded up, the unpadded length: 16 bytes give 66/3 = 22 characters, 32 give 43
    // and 64 give 86.
    EXPECT_EQ(text.size(), (4 * n + 2) / 3) << n;
    EXPECT_EQ(text.find('='), std::string::npos);
  }
}

TEST(B64url, DecodesStrictly) {
  struct Case {
    const char* text;
    std::optional<Bytes> want;
  };
  // In "AB" the two characters carry 12 bits for one byte, and the four left over are 0001. A
  // lenient reader would take it for the same byte as "AA". Empty text is refused here, though the
  // Base64 reader below accepts it.
  const Case cases[] = {
      {"-_8", bytes({0xFB, 0xFF})},
      {"QQ", bytes({0x41})},
      {"AA", bytes({0x00})},
      {"Zm9v", bytes({'f', 'o', 'o'})},
      {"", std::nullopt},
      {"Q", std::nullopt},         // a group of one character
      {"QUJDR", std::nullopt},     // length 1 mod 4
      {"QQ==", std::nullopt},      // padding
      {"QQ=", std::nullopt},
      {"+_8", std::nullopt},       // standard alphabet
      {"-/8", std::nullopt},
      {"Zm 9v", std::nullopt},     // white space
      {"Zm9v\n", std::nullopt},    // a final line feed
      {"Zm9v\xC3\xA9", std::nullopt},
      {"AB", std::nullopt},        // leftover bits set: only one text per byte string
      {"AAB", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Codec::fromB64url(c.text), c.want) << '"' << c.text << '"';
}

TEST(B64url, RoundTripsEveryLengthAndByte) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // Starts at one because the decoder refuses the empty text that zero bytes encode to.
  for (std::size_t n = 1; n <= all.size(); ++n) {
    Bytes prefix(all.begin(), all.begin() + n);
    // Starts from byte 255, so even the short lengths use the high end of the alphabet, which the
    // plain prefix reaches only late.
    Bytes reversed(all.rbegin(), all.rbegin() + n);
    EXPECT_EQ(Codec::fromB64url(Codec::toB64url(prefix)), prefix) << n;
    EXPECT_EQ(Codec::fromB64url(Codec::toB64url(reversed)), reversed) << n;
  }
}

TEST(Base64, IsStrictStandardBase64) {
  struct Case {
    const char* text;
    std::optional<Bytes> want;
  };
  // Empty text is valid here and gives no bytes, so a failed read and an empty value must be told
  // apart by the optional.
  const Case cases[] = {
      {"", Bytes{}},
      {"QQ==", bytes({0x41})},
      {"QUI=", bytes({0x41, 0x42})},
      {"QUJD", bytes({0x41, 0x42, 0x43})},
      {"+/8=", bytes({0xFB, 0xFF})},
      {"QQ", std::nullopt},       // padding is required
      {"QQ=", std::nullopt},
      {"Q===", std::nullopt},
      {"QQ==QUJD", std::nullopt},  // padding in the middle
      {"-_8=", std::nullopt},      // url alphabet
      {"QU JD", std::nullopt},
      {"QUJD\n", std::nullopt},
      {"QUJD\r\n", std::nullopt},
      {"QR==", std::nullopt},      // leftover bits set
  };
  for (const Case& c : cases) EXPECT_EQ(Codec::fromBase64(c.text), c.want) << '"' << c.text << '"';
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
  for (std::size_t n = 0; n <= all.size(); ++n) {
    Bytes prefix(all.begin(), all.begin() + n);
    std::string text = Codec::toBase64(prefix);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(Codec::fromBase64(text), prefix) << n;
  }
}

TEST(RandomId, IsAFreshKidOf22Characters) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = Codec::randomId(16);
    EXPECT_EQ(id.size(), 22u);
    EXPECT_TRUE(isKid(id)) << id;
    // Sixteen bytes are 128 bits. The first 21 characters carry 126, so the last holds two bits
    // followed by four zeros: value 0, 16, 32 or 48, which is A, Q, g or w.
    EXPECT_NE(std::string("AQgw").find(id.back()), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(RandomId, FailsRatherThanHandOutAnUnfilledBuffer) {
  auto failing = [](std::span<std::uint8_t>) { return false; };
  EXPECT_THROW(Codec::randomId(16, failing), RandomSourceError);
  auto constant = [](std::span<std::uint8_t> out) {
    for (auto& b : out) b = 0xFF;
    return true;
  };
  // All bits set give 21 characters of value 63, then 110000, which is 48 or "w".
  EXPECT_EQ(Codec::randomId(16, constant), "_____________________w");
}

// Builds an uncompressed point: the 0x04 marker, then 32 bytes each of x and y. The first byte of
// x is set after the fill, which would otherwise overwrite it.
PublicPoint pointOf(std::uint8_t xFirst, std::uint8_t fill) {
  PublicPoint p{};
  p[0] = 0x04;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = fill;
  p[1] = xFirst;
  return p;
}

TEST(Jwk, HasExactlyTheFourMembersWithFullLengthCoordinates) {
  Jwk jwk = Codec::jwk(pointOf(0x00, 0x11));
  ASSERT_EQ(jwk.size(), 4u);
  EXPECT_EQ(jwk["kty"], "EC");
  EXPECT_EQ(jwk["crv"], "P-256");
  EXPECT_EQ(jwk["x"].size(), 43u);
  EXPECT_EQ(jwk["y"].size(), 43u);
  // Dropping the zero byte would shorten x to 31 bytes and change the thumbprint of such a key.
  EXPECT_EQ(jwk["x"].front(), 'A');  // a leading zero byte is kept
  EXPECT_EQ(Codec::fromB64url(jwk["x"])->size(), 32u);
  EXPECT_EQ(*Codec::fromB64url(jwk["y"]), Bytes(32, 0x11));
  EXPECT_EQ(Codec::jwk(pointOf(0x00, 0x11)), jwk);
  Jwk extra = jwk;
  extra["kid"] = "k";
  EXPECT_NE(extra, jwk);
}

TEST(Thumbprint, MatchesThePublishedDpopExample) {
  // The key and thumbprint of the DPoP examples (RFC 9449).
  Jwk jwk{{"kty", "EC"},
          {"crv", "P-256"},
          {"x", "l8tFrhx-34tV3hRICRDY9zCkDlpBhF42UQUfWVAWBFs"},
          {"y", "9VE4jf_Ok_o64zbTTlcuNJajHmt6v9TDVrU0CdvGRDA"}};
  EXPECT_EQ(Codec::thumbprint(jwk), "0ZcOCORZNYy-DWpqq30jZyJGHTN0d2HglBV3uiguA4I");
}

std::string b64urlSha256(const std::string& text) {
  return Codec::toB64url(sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

TEST(Thumbprint, IsTheCanonicalFormOfRealKeys) {
  SoftKeyService service;
  for (int i = 0; i < 8; ++i) {
    Jwk jwk = Codec::jwk(service.makeKey(deviceOnlyAccess())->publicPoint());
    // nlohmann writes members sorted and compactly: the canonical form, built independently.
    nlohmann::json canonical(jwk);
    std::string tp = Codec::thumbprint(jwk);
    EXPECT_EQ(tp, b64urlSha256(canonical.dump()));
    EXPECT_EQ(tp.size(), 43u);
  }
}

// The type and curve in the hash are constants, so a differing "kty" or "crv" changes nothing.
// Missing coordinates count as empty strings and raise no error, so a caller must check the
// members itself.
TEST(Thumbprint, ReadsOnlyXAndY) {
  Jwk plain{{"x", "abc"}, {"y", "def"}};
  Jwk odd{{"x", "abc"}, {"y", "def"}, {"kty", "RSA"}, {"crv", "7"}, {"kid", "zz"}};
  EXPECT_EQ(Codec::thumbprint(plain), Codec::thumbprint(odd));
  EXPECT_EQ(Codec::thumbprint(Jwk{}), b64urlSha256(R"({"crv":"P-256","kty":"EC","x":"","y":""})"));
}

}  // namespace
}  // namespace qseal
