/*
 * Turns ESAPI structures and key files into values the callers can keep or compare. Names are
 * computed here from a marshalled public area, so they can be held against the name a TPM reports.
 * Input that does not fit comes back as an empty value or nullopt, and readPublic passes on the
 * TPM's code.
 */
#include "keys/tpm_objects.h"

#include <openssl/evp.h>
#include <tss2/tss2_mu.h>

#include "keys/tpm_key_file.h"
#include "keys/tpm_marshal.h"
#include "keys/tpm_templates.h"

namespace qseal {

Bytes nameBytes(const TPM2B_NAME& name) { return Bytes(name.name, name.name + name.size); }

// For SHA-256, whose identifier is 0x000B, the name is 00 0b and then 32 digest bytes, 34 in all.
Bytes hashedName(TPMI_ALG_HASH alg, std::span<const std::uint8_t> bytes) {
  const EVP_MD* md = alg == TPM2_ALG_SHA256 ? EVP_sha256() : alg == TPM2_ALG_SHA384 ? EVP_sha384() : nullptr;
  if (md == nullptr) return {};
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr) != 1) return {};
  Bytes name{static_cast<std::uint8_t>(alg >> 8), static_cast<std::uint8_t>(alg & 0xff)};
  name.insert(name.end(), digest, digest + length);
  return name;
}

Bytes nameOfAny(const TPMT_PUBLIC& p) {
  std::uint8_t area[sizeof(TPMT_PUBLIC)];
  std::size_t used = 0;
  if (Tss2_MU_TPMT_PUBLIC_Marshal(&p, area, sizeof area, &used) != TSS2_RC_SUCCESS) return {};
  // Hashes only the bytes marshalled, without the size field a TPM2B_PUBLIC would put in front.
  return hashedName(p.nameAlg, {area, used});
}

PublicRead readPublic(ESYS_CONTEXT* e, ESYS_TR handle) {
  TPM2B_PUBLIC* pub = nullptr;
  TPM2B_NAME *name = nullptr, *qualified = nullptr;
  const TSS2_RC rc = Esys_ReadPublic(e, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &pub, &name, &qualified);
  return PublicRead{rc, EsysPtr<TPM2B_PUBLIC>(pub), EsysPtr<TPM2B_NAME>(name), EsysPtr<TPM2B_NAME>(qualified)};
}

std::optional<RawSignature> es256Of(const TPMT_SIGNATURE& sig) {
  const auto& ecdsa = sig.signature.ecdsa;
  RawSignature out{};
  // The algorithm is tested first: the ecdsa member of the union means something only for an ECDSA
  // signature.
  if (sig.sigAlg != TPM2_ALG_ECDSA || ecdsa.signatureR.size == 0 || ecdsa.signatureS.size == 0 ||
      !padInto(ecdsa.signatureR.buffer, ecdsa.signatureR.size, out.data()) ||
      !padInto(ecdsa.signatureS.buffer, ecdsa.signatureS.size, out.data() + 32))
    return std::nullopt;
  return out;
}

std::optional<KeyHalves> readKeyFile(std::span<const std::uint8_t> wrapped, bool (*ours)(const TPMT_PUBLIC&)) {
  auto file = parseTpmKeyFile(wrapped);
  if (!file) return std::nullopt;
  auto pub = unmarshalPublic(file->publicArea);
  auto priv = unmarshalPrivate(file->privateArea);
  // `ours` runs last, so it only sees a public area that unmarshalled.
  if (!pub || !priv || priv->size == 0 || !ours(pub->publicArea)) return std::nullopt;
  return KeyHalves{*pub, *priv};
}

}  // namespace qseal
