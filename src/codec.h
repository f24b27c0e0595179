// Encodings shared by the request handler, the key store and the proof guard.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "keys/key_service.h"

namespace qseal {

// A public key as a JSON Web Key: exactly "kty", "crv", "x" and "y".
using Jwk = std::map<std::string, std::string>;

// Fills a buffer from a random source; false when the source failed.
using RandomFill = bool (*)(std::span<std::uint8_t>);

// Raised when the random source fails: an identifier must never be handed out
// from a buffer the source did not fill.
class RandomSourceError : public std::runtime_error {
 public:
  RandomSourceError() : std::runtime_error("random source failed") {}
};

struct Codec {
  // Unpadded base64url (RFC 4648 section 5).
  static std::string toB64url(std::span<const std::uint8_t> bytes);
  static std::string toB64url(std::string_view bytes);
  // Strict: only the base64url alphabet, no padding, not empty, no leftover
  // group of one character. Nothing for anything else.
  static std::optional<Bytes> fromB64url(std::string_view text);

  // Padded standard base64 (RFC 4648 section 4), no line breaks.
  static std::string toBase64(std::span<const std::uint8_t> bytes);
  // Strict: length a multiple of four, padding only at the end, no white space.
  static std::optional<Bytes> fromBase64(std::string_view text);

  // `count` fresh random bytes in base64url. Throws RandomSourceError when the
  // source fails.
  static std::string randomId(std::size_t count);
  static std::string randomId(std::size_t count, RandomFill fill);

  static Jwk jwk(const PublicPoint& point);
  // RFC 7638 SHA-256 thumbprint of an EC key; reads only "x" and "y".
  static std::string thumbprint(const Jwk& jwk);
};

}  // namespace qseal
