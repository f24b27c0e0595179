#include "proof.h"

// Placeholder: the proof guard is not built yet and refuses everything.
namespace qseal {

std::string_view code(Refusal refusal) {
  switch (refusal) {
    case Refusal::malformedProof: return "malformed_proof";
    case Refusal::wrongKey: return "wrong_key";
    case Refusal::wrongSite: return "wrong_site";
    case Refusal::wrongTime: return "wrong_time";
  }
  return "malformed_proof";
}

std::optional<Refusal> refusalFromCode(std::string_view text) {
  for (Refusal r : {Refusal::malformedProof, Refusal::wrongKey, Refusal::wrongSite, Refusal::wrongTime})
    if (code(r) == text) return r;
  return std::nullopt;
}

void ProofGuard::check(std::string_view, std::int64_t) const { throw Refusal::malformedProof; }
bool ProofGuard::hasDuplicateKeys(std::string_view) { return true; }
const std::vector<std::string_view>& ProofGuard::methods() {
  static const std::vector<std::string_view> all{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  return all;
}

}  // namespace qseal
