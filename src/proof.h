// The proof guard: decides whether a DPoP proof's signing input may be signed
// with one session key. A key that signed whatever it was given would be a
// signing oracle for any page the extension talks to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codec.h"

namespace qseal {

// Thrown as a value; the answer envelope turns it into its code.
enum class Refusal { malformedProof, wrongKey, wrongSite, wrongTime };

std::string_view code(Refusal refusal);

struct ProofGuard {
  Jwk keyJwk;                        // the session key's public JWK
  std::vector<std::string> origins;  // the origins the key may sign for, in record order

  // Returns when `input` (a JWS signing input: header "." claims) may be
  // signed at time `now` (seconds since the Unix epoch); throws one Refusal
  // otherwise. Changes nothing.
  void check(std::string_view input, std::int64_t now) const;

  // True when some object in the JSON text names a member twice, or when the
  // text cannot be walked (not UTF-8, an unclosed string, a name that does
  // not decode). Never throws, never recurses.
  static bool hasDuplicateKeys(std::string_view bytes);

  // The HTTP methods a proof may name.
  static const std::vector<std::string_view>& methods();

 private:
  // Returns when the header names exactly "typ" dpop+jwt, "alg" ES256 and a
  // "jwk" equal to keyJwk; throws malformedProof or wrongKey otherwise.
  void checkHeader(const nlohmann::json& header) const;
  // Returns when "jti", "htm", "htu" and "iat" are acceptable at `now`;
  // throws malformedProof, wrongSite or wrongTime otherwise. A top-level
  // "iat" reaches here as an integer only when its written value is exactly
  // a whole number within int64; any other number arrives as a float.
  void checkClaims(const nlohmann::json& claims, std::int64_t now) const;
};

}  // namespace qseal
