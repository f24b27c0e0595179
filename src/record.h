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
  // The caller that made the key (Caller::name), or empty: made by a host no
  // browser named a caller to, or before makers were recorded. Written as the
  // member "maker" only when not empty. A host that does not know the member
  // ignores it, so going back to such a host opens the key to every caller.
  std::string maker = {};

  bool operator==(const SessionKey&) const = default;
};

// Compact JSON text of the record. Throws what the JSON writer throws.
std::string encodeRecord(const SessionKey& record);
// Nothing unless the text is an object with all four members of their types:
// "kid" a string, "origins" an array of strings, "created" an integer within
// int64, "blob" a string; and "maker", when there, a string (any other value
// would leave the key open to every caller). Where a name repeats, its last
// value counts.
std::optional<SessionKey> decodeRecord(std::string_view text);

}  // namespace qseal
