// Exact matchers for the few text forms the host accepts. Each one matches the
// whole text; none of them allocates or recurses.
#pragma once

#include <string_view>

namespace qseal {

// "https://" with a host of [a-z0-9.-]+, or "http://localhost" or
// "http://127.0.0.1"; either with an optional ":" and one to five digits.
bool isOrigin(std::string_view text);

// 16 to 64 characters of the base64url alphabet.
bool isKid(std::string_view text);

// One or more characters of the base64url alphabet.
bool isB64urlText(std::string_view text);

}  // namespace qseal
