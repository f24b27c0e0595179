#include "keys/tpm_key_service.h"

#include <cstdlib>

namespace qseal {
namespace {

// Stands in until the TPM backend lands: reports no key store at all.
class AbsentKeyService final : public KeyService {
 public:
  bool available() override { return false; }
  std::unique_ptr<SigningKey> makeKey(const AccessControl&) override { throw KeyServiceError("no TPM"); }
  std::unique_ptr<SigningKey> restore(std::span<const std::uint8_t>) override { return nullptr; }
};

}  // namespace

std::string tctiFromEnvironment() {
  const char* value = std::getenv("QUORVEL_SEAL_TCTI");
  if (value != nullptr && value[0] != '\0') return value;
  return "device:/dev/tpmrm0";
}

std::shared_ptr<KeyService> makeTpmKeyService(std::string) { return std::make_shared<AbsentKeyService>(); }

}  // namespace qseal
