// A session key's record: what root/keys/<kid>.json holds, and its JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qseal {

struct SessionKey {
  std::string kid;
  std::vector<std::string> origins;  // the key's own site first
  std::int64_t created = 0;          // milliseconds since the Unix epoch
  std::string blob;                  // wrapped key bytes, padded standard base64

  bool operator==(const SessionKey&) const = default;
};

// Compact JSON text of the record. Throws what the JSON writer throws.
std::string encodeRecord(const SessionKey& record);
// Nothing unless the text is an object with all four members of their types:
// "kid" a string, "origins" an array of strings, "created" an integer within
// int64, "blob" a string. Where a name repeats, its last value counts.
std::optional<SessionKey> decodeRecord(std::string_view text);

}  // namespace qseal
