// The TSS2 PRIVATE KEY codec on its own: read from disk, so every byte of it
// is untrusted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys/tpm_key_file.h"

namespace qseal {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A TPM2B of n bytes: the big-endian size, then n bytes of `fill`.
Bytes area(std::size_t n, std::uint8_t fill) {
  // The size prefix counts only the fill and not itself, so area(88, x) starts 00 58 and is 90
  // bytes long. The prefix keeps 16 bits of n, so n must stay at or below 0xFFFF for the two to
  // agree.
  Bytes out{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), n, fill);
  return out;
}

// Typical sizes of an ECC key: both areas and the whole need long-form
// lengths: one byte for each area, two for the whole.
const TpmKeyFile kKey{area(88, 0x11), area(200, 0x22)};

Bytes der(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Picks the shortest DER length form by value size: 90 bytes give 5A, 202 give 81 CA and 316 give
// 82 01 3C. Two length bytes are the limit, so a value must stay below 0x10000 bytes.
Bytes tlv(std::uint8_t tag, const Bytes& value) {
  Bytes out{tag};
  if (value.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(value.size()));
  } else if (value.size() < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(value.size())});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())});
  }
  return cat({out, value});
}

const Bytes kOid = der({0x06, 0x06, 0x67, 0x81, 0x05, 0x0A, 0x01, 0x03});
// A context tag [0] wrapping a BOOLEAN; the last byte is its value, the one byte of the frame that
// may vary.
const Bytes kEmptyAuth = der({0xA0, 0x03, 0x01, 0x01, 0xFF});
const Bytes kParent = der({0x02, 0x04, 0x40, 0x00, 0x00, 0x01});

// The file built independently of the encoder, element by element.
Bytes file(const Bytes& oid = kOid, const Bytes& auth = kEmptyAuth, const Bytes& parent = kParent,
           const Bytes& pub = tlv(0x04, kKey.publicArea), const Bytes& priv = tlv(0x04, kKey.privateArea)) {
  // Each argument is a complete element, so a test can swap, drop or append one while the outer
  // length is recomputed and stays right. A refusal then comes from that element and not from a
  // broken outer length.
  return tlv(0x30, cat({oid, auth, parent, pub, priv}));
}

TEST(TpmKeyFile, EncodesTheStandardLayout) { EXPECT_EQ(encodeTpmKeyFile(kKey), file()); }

TEST(TpmKeyFile, RoundTripsAcrossLengthForms) {
  // area adds two bytes, so these sizes straddle the changes of length form: 0x7D gives a
  // 0x7F-byte value, the last short form, 0x7E gives 0x80, the first with 0x81, and 0xFE gives
  // 0x100, the first with 0x82. Zero covers an area that is just its size prefix.
  for (std::size_t n : {0u, 1u, 0x7Du, 0x7Eu, 0x7Fu, 0xFDu, 0xFEu, 0x100u, 0x3FFu}) {
    const TpmKeyFile key{area(n, 0xA5), area(n / 2 + 1, 0x5A)};
    auto back = parseTpmKeyFile(encodeTpmKeyFile(key));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(back->publicArea, key.publicArea) << n;
    EXPECT_EQ(back->privateArea, key.privateArea) << n;
  }
}

TEST(TpmKeyFile, AcceptsAnyNonZeroEmptyAuth) {
  for (std::uint8_t v : {0x01, 0x7F, 0x80, 0xFF}) {
    auto key = parseTpmKeyFile(file(kOid, der({0xA0, 0x03, 0x01, 0x01, v})));
    ASSERT_TRUE(key) << int(v);
    EXPECT_EQ(key->publicArea, kKey.publicArea);
  }
}

TEST(TpmKeyFile, RefusesEverythingElse) {
  const Bytes good = file();
  // The content is 316 bytes, so the file starts 30 82 01 3C and b[3] is the low length byte;
  // adding or taking one there does not carry.
  ASSERT_EQ(good[1], 0x82) << "the length cases below assume a two-byte outer length";
  Bytes trailing = good;
  trailing.push_back(0);
  const Bytes pub = tlv(0x04, kKey.publicArea), priv = tlv(0x04, kKey.privateArea);
  // Long-form length of 0x58 written with 0x81: legal BER, not minimal DER.
  const Bytes longFormPub = cat({der({0x04, 0x81, 0x5A}), kKey.publicArea});
  const Bytes indefinite = cat({der({0x30, 0x80}), cat({kOid, kEmptyAuth, kParent, pub, priv}), der({0, 0})});
  Bytes wrongAreaSize = kKey.publicArea;
  // The prefix now claims 89 bytes while 88 follow. The DER length around it is still right, so
  // only a check of the inner size can refuse it.
  wrongAreaSize[1] ^= 1;
  struct Case {
    std::string name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"tag only", der({0x30})},
      {"trailing byte", trailing},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"not a sequence", cat({der({0x31}), Bytes(good.begin() + 1, good.end())})},
      {"indefinite length", indefinite},
      {"outer length too long", [&] { Bytes b = good; b[3] += 1; return b; }()},
      {"outer length too short", [&] { Bytes b = good; b[3] -= 1; return b; }()},
      {"non-minimal length", file(kOid, kEmptyAuth, kParent, longFormPub)},
      {"sealed-data OID", file(der({0x06, 0x06, 0x67, 0x81, 0x05, 0x0A, 0x01, 0x05}))},
      {"importable-key OID", file(der({0x06, 0x06, 0x67, 0x81, 0x05, 0x0A, 0x01, 0x04}))},
      {"no emptyAuth", file(kOid, {})},
      {"emptyAuth false", file(kOid, der({0xA0, 0x03, 0x01, 0x01, 0x00}))},
      {"emptyAuth two bytes", file(kOid, der({0xA0, 0x04, 0x01, 0x02, 0xFF, 0xFF}))},
      {"emptyAuth untagged", file(kOid, der({0x01, 0x01, 0xFF}))},
      {"emptyAuth not boolean", file(kOid, der({0xA0, 0x03, 0x02, 0x01, 0x01}))},
      {"emptyAuth with extra", file(kOid, der({0xA0, 0x05, 0x01, 0x01, 0xFF, 0x05, 0x00}))},
      {"policy present", file(kOid, cat({kEmptyAuth, der({0xA1, 0x02, 0x30, 0x00})}))},
      {"secret present", file(kOid, cat({kEmptyAuth, der({0xA2, 0x03, 0x04, 0x01, 0x00})}))},
      {"persistent parent", file(kOid, kEmptyAuth, der({0x02, 0x04, 0x81, 0x00, 0x00, 0x01}))},
      {"null hierarchy parent", file(kOid, kEmptyAuth, der({0x02, 0x04, 0x40, 0x00, 0x00, 0x07}))},
      {"parent with leading zero", file(kOid, kEmptyAuth, der({0x02, 0x05, 0x00, 0x40, 0x00, 0x00, 0x01}))},
      {"no private area", file(kOid, kEmptyAuth, kParent, pub, {})},
      {"public area size wrong", file(kOid, kEmptyAuth, kParent, tlv(0x04, wrongAreaSize))},
      {"public area one byte", file(kOid, kEmptyAuth, kParent, tlv(0x04, der({0x00})))},
      {"private area as bit string", file(kOid, kEmptyAuth, kParent, pub, tlv(0x03, kKey.privateArea))},
      {"three areas", file(kOid, kEmptyAuth, kParent, pub, cat({priv, priv}))},
  };
  // EXPECT keeps the loop going, so one run names each case that was wrongly accepted.
  for (const Case& c : cases) EXPECT_FALSE(parseTpmKeyFile(c.bytes)) << c.name;
  // Shows that the unmodified base file parses, so the refusals above come from the edits.
  EXPECT_TRUE(parseTpmKeyFile(good));
}

// Every single-byte change of a valid file is refused unless it only touches
// the content of an area or the emptyAuth byte; nothing reads out of bounds
// (the sanitizer build watches that).
TEST(TpmKeyFile, EverySingleByteChangeOfTheFrameIsRefused) {
  const Bytes good = encodeTpmKeyFile(kKey);
  // Areas are located from the end: the private one is the last 202 bytes, behind a three-byte
  // header 04 81 CA, which puts pubAt at 25 and privAt at 118 in a 320-byte file.
  const std::size_t pubAt = good.size() - kKey.privateArea.size() - 3 - kKey.publicArea.size();
  const std::size_t privAt = good.size() - kKey.privateArea.size();
  // Skips the four-byte outer header, the OID and the A0 03 01 01 before the value: 4 + 8 + 4 =
  // 16.
  const std::size_t authByte = 4 + kOid.size() + 4;
  ASSERT_EQ(good[authByte], 0xFF);
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes b = good;
    // Flips one bit per byte; the emptyAuth value goes from FF to BF, still non-zero, so it must
    // be accepted.
    b[i] ^= 0x40;
    // The + 2 leaves out each area's size prefix, where a change must be refused because it no
    // longer matches the bytes that follow.
    const bool inContent = (i >= pubAt + 2 && i < pubAt + kKey.publicArea.size()) || i >= privAt + 2;
    EXPECT_EQ(parseTpmKeyFile(b).has_value(), inContent || i == authByte) << i;
  }
}

}  // namespace
}  // namespace qseal
