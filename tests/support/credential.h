// MakeCredential as a relying party's own TPM makes it: the endorsement key
// loaded public-only into that TPM's null hierarchy, never into the TPM the
// credential is for.
#pragma once

#include <string>
#include <vector>

namespace qseal::testing {

struct Challenge {
  std::vector<unsigned char> secret;           // 32 random bytes
  std::string credentialBlob, encryptedSecret;  // base64url TPM2B_ID_OBJECT, TPM2B_ENCRYPTED_SECRET
};

// For the EK's TPM2B_PUBLIC and the AK's name, made by the TPM at `tcti`.
// Throws std::runtime_error.
Challenge makeCredential(const std::string& tcti, const std::vector<unsigned char>& ekPublic,
                         const std::vector<unsigned char>& akName);

}  // namespace qseal::testing
