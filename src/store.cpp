#include "store.h"

// Placeholder: the key store is not built yet. Every operation fails.
namespace qseal {

std::string_view code(SealError error) {
  switch (error) {
    case SealError::noChip: return "no_chip";
    case SealError::badOrigin: return "bad_origin";
    case SealError::unknownKey: return "unknown_key";
    case SealError::storeFailed: return "store_failed";
  }
  return "store_failed";
}

std::string encodeRecord(const SessionKey&) { throw std::logic_error("not built"); }
std::optional<SessionKey> decodeRecord(std::string_view) { return std::nullopt; }

SealStore::SealStore(std::string root, std::shared_ptr<KeyService> keys, Files& files)
    : root_(std::move(root)), keys_(std::move(keys)), files_(files) {}

LoadedKey SealStore::create(const std::vector<std::string>&) { throw std::logic_error("not built"); }
LoadedKey SealStore::load(const std::string&, const std::string&) { throw SealError::unknownKey; }
void SealStore::forget(const std::string&, const std::string&) { throw SealError::unknownKey; }
std::unique_ptr<SigningKey> SealStore::computerKey(const std::string&) { throw std::logic_error("not built"); }
std::string SealStore::recordPath(std::string_view kid) const { return root_ + "/keys/" + std::string(kid) + ".json"; }
std::string SealStore::computerKeyPath(std::string_view) const { throw std::logic_error("not built"); }
void SealStore::prepare() {}
void SealStore::prune(const std::string&, const std::string&) {}

}  // namespace qseal
