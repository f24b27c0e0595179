// The two record readers on arbitrary bytes: the pruning reader must give
// exactly what decodeRecord gives, but with an empty blob, and a record read
// back from its own encoding must be the same record.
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

void agree(std::string_view text) {
  std::optional<qseal::SessionKey> full = qseal::decodeRecord(text);
  const std::optional<qseal::SessionKey> head = qseal::decodeRecordForPruning(text);
  check(full.has_value() == head.has_value());
  if (!full) return;
  full->blob.clear();
  check(*full == *head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  agree(text);
  if (const std::optional<qseal::SessionKey> record = qseal::decodeRecord(text)) {
    const std::string encoded = qseal::encodeRecord(*record);
    check(qseal::decodeRecord(encoded) == record);
    agree(encoded);
  }
  return 0;
}
