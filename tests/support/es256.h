// Independent checks of what the host signs: OpenSSL only, sharing no code with the product.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qseal::testing {

// Unpadded base64url; decoding gives an empty vector on malformed text.
std::vector<unsigned char> b64urlDecodeIndependently(std::string text);
std::string b64urlEncodeIndependently(const unsigned char* bytes, std::size_t size);

// True when rawSig64 (r then s) is an ES256 signature of message by the
// P-256 public point 0x04||X||Y; false on any failure, wrong sizes included.
bool es256Verifies(std::span<const unsigned char> point65, std::string_view message,
                   std::span<const unsigned char> rawSig64);

// The same for an EC P-256 JWK and a base64url signature.
bool es256VerifiesJwk(const nlohmann::json& jwk, std::string_view message, const std::string& sigB64url);

// The errno value of the std::system_error that call throws, or 0.
int errnoOf(const std::function<void()>& call);

}  // namespace qseal::testing
