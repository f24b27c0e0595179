// The three attestation operations: "enroll", "activate" and "attest".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto.h"
#include "store.h"

namespace qseal {

// Each takes the request whose site routing has checked, and gives the
// answer's members. They throw SealError or pass the platform's error on.
nlohmann::json enroll(SealStore& store, const std::string& site, const nlohmann::json& request);
nlohmann::json activate(SealStore& store, const std::string& site, const nlohmann::json& request);
nlohmann::json attest(SealStore& store, const std::string& site, const nlohmann::json& request);

// 16 to 128 characters of the base64url alphabet.
bool isNonce(std::string_view nonce);

// SHA-256 of "quorvel-attest-v1\n" + site + "\n" + nonce: what every
// certification of one attest request carries.
Digest attestQualifier(std::string_view site, std::string_view nonce);

// The bytes of a base64url text that are exactly one TPM2B of at most
// `most` bytes in all (its size prefix included) and not empty; nothing
// otherwise.
std::optional<Bytes> oneTpm2b(std::string_view text, std::size_t most);

}  // namespace qseal
