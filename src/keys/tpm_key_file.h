// The "TSS2 PRIVATE KEY" file of the Linux TPM ecosystem (the TPMKey
// structure of the IETF draft on ASN.1 TPM 2.0 key files), in the one shape this host writes:
// a loadable key with an empty password under the owner hierarchy's primary.
// Free of TSS types: the marshalled TPM structures travel as bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qseal {

// TPM_RH_OWNER: the key's parent is the owner hierarchy's deterministic
// storage primary, made afresh from its template wherever the file is loaded.
constexpr std::uint32_t kOwnerParent = 0x40000001;

struct TpmKeyFile {
  // Marshalled TPM2B_PUBLIC and TPM2B_PRIVATE, each with its own two-byte size.
  std::vector<std::uint8_t> publicArea;
  std::vector<std::uint8_t> privateArea;
};

// DER: SEQUENCE { OID 2.23.133.10.1.3, [0] BOOLEAN TRUE, INTEGER 0x40000001,
// OCTET STRING public, OCTET STRING private }. Both areas must carry a size
// prefix that matches their length; otherwise the result is meaningless.
std::vector<std::uint8_t> encodeTpmKeyFile(const TpmKeyFile& key);

// Nothing unless the bytes are exactly that structure in minimal DER: every
// length checked, no trailing bytes, no optional field but emptyAuth, which
// must be present and true (any non-zero byte), the parent exactly
// 0x40000001, and each area's own size prefix equal to the rest of its bytes.
// `bytes` is untrusted input.
std::optional<TpmKeyFile> parseTpmKeyFile(std::span<const std::uint8_t> bytes);

}  // namespace qseal
