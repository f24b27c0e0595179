// The record reader on arbitrary bytes: a record read back from its own
// encoding must be the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "record.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<qseal::SessionKey> record = qseal::decodeRecord(text)) {
    const std::string encoded = qseal::encodeRecord(*record);
    check(qseal::decodeRecord(encoded) == record);
  }
  return 0;
}
