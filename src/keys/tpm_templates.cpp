/*
 * Builds the public areas the host hands the TPM when it creates its storage parent and its P-256
 * signing keys, and recognises those same kinds in public areas that come back. Each template has
 * a matching check that compares the fields the template sets, so the two must change together or
 * the host would refuse its own objects. The remaining functions derive a name or a fixed-width
 * curve point from a public area. Nothing here talks to the TPM or keeps state.
 */
#include "keys/tpm_templates.h"

#include <tss2/tss2_mu.h>

#include <cstring>

#include "crypto.h"
#include "keys/tpm_objects.h"

namespace qseal {
namespace {

constexpr TPMA_OBJECT kParentAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                          TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                                          TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
// noDA: a key under dictionary-attack protection would be locked out by
// anyone's wrong passwords anywhere on the TPM.
constexpr TPMA_OBJECT kKeyAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                                       TPMA_OBJECT_NODA | TPMA_OBJECT_SIGN_ENCRYPT;

constexpr TPMA_OBJECT kAttestationKeyAttributes = kKeyAttributes | TPMA_OBJECT_RESTRICTED;

// Attributes are compared for equality, not as a mask, so a key with one bit more or less fails;
// RESTRICTED alone keeps the two signing kinds apart. The type is tested first because the ECC
// members of the unions mean nothing for another type.
bool isSigningKeyWith(const TPMT_PUBLIC& p, TPMA_OBJECT attributes) {
  const auto& ecc = p.parameters.eccDetail;
  return p.type == TPM2_ALG_ECC && p.nameAlg == TPM2_ALG_SHA256 && p.objectAttributes == attributes &&
         p.authPolicy.size == 0 && ecc.symmetric.algorithm == TPM2_ALG_NULL && ecc.scheme.scheme == TPM2_ALG_ECDSA &&
         ecc.scheme.details.ecdsa.hashAlg == TPM2_ALG_SHA256 && ecc.curveID == TPM2_ECC_NIST_P256 &&
         ecc.kdf.scheme == TPM2_ALG_NULL && p.unique.ecc.x.size >= 1 && p.unique.ecc.x.size <= 32 &&
         p.unique.ecc.y.size >= 1 && p.unique.ecc.y.size <= 32;
}

}  // namespace

TPM2B_PUBLIC parentTemplate() {
  TPM2B_PUBLIC t{};
  t.publicArea.type = TPM2_ALG_ECC;
  t.publicArea.nameAlg = TPM2_ALG_SHA256;
  t.publicArea.objectAttributes = kParentAttributes;
  auto& ecc = t.publicArea.parameters.eccDetail;
  // A restricted decryption key must name a symmetric cipher, with which the TPM protects the
  // private parts of its children; signing keys carry NULL instead.
  ecc.symmetric.algorithm = TPM2_ALG_AES;
  ecc.symmetric.keyBits.aes = 128;
  ecc.symmetric.mode.aes = TPM2_ALG_CFB;
  ecc.scheme.scheme = TPM2_ALG_NULL;
  ecc.curveID = TPM2_ECC_NIST_P256;
  ecc.kdf.scheme = TPM2_ALG_NULL;
  return t;
}

TPM2B_PUBLIC keyTemplate() {
  TPM2B_PUBLIC t{};
  t.publicArea.type = TPM2_ALG_ECC;
  t.publicArea.nameAlg = TPM2_ALG_SHA256;
  t.publicArea.objectAttributes = kKeyAttributes;
  auto& ecc = t.publicArea.parameters.eccDetail;
  ecc.symmetric.algorithm = TPM2_ALG_NULL;
  ecc.scheme.scheme = TPM2_ALG_ECDSA;
  ecc.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  ecc.curveID = TPM2_ECC_NIST_P256;
  ecc.kdf.scheme = TPM2_ALG_NULL;
  return t;
}

bool isOurKey(const TPMT_PUBLIC& p) { return isSigningKeyWith(p, kKeyAttributes); }

TPM2B_PUBLIC attestationKeyTemplate() {
  TPM2B_PUBLIC t = keyTemplate();
  t.publicArea.objectAttributes = kAttestationKeyAttributes;
  return t;
}

bool isOurAttestationKey(const TPMT_PUBLIC& p) { return isSigningKeyWith(p, kAttestationKeyAttributes); }

bool isOurParentKind(const TPMT_PUBLIC& p) {
  const auto& ecc = p.parameters.eccDetail;
  return p.type == TPM2_ALG_ECC && p.nameAlg == TPM2_ALG_SHA256 && p.objectAttributes == kParentAttributes &&
         p.authPolicy.size == 0 && ecc.symmetric.algorithm == TPM2_ALG_AES && ecc.symmetric.keyBits.aes == 128 &&
         ecc.symmetric.mode.aes == TPM2_ALG_CFB && ecc.scheme.scheme == TPM2_ALG_NULL &&
         ecc.curveID == TPM2_ECC_NIST_P256 && ecc.kdf.scheme == TPM2_ALG_NULL;
}

Bytes nameOf(const TPMT_PUBLIC& p) { return p.nameAlg == TPM2_ALG_SHA256 ? nameOfAny(p) : Bytes(); }

bool padInto(const std::uint8_t* value, std::size_t size, std::uint8_t* out32) {
  // Tested before any subtraction: 32 - size is unsigned and would wrap for 33. A size of 30 gives
  // two zero bytes, then the value from offset 2.
  if (size > 32) return false;
  std::memset(out32, 0, 32 - size);
  std::memcpy(out32 + 32 - size, value, size);
  return true;
}

PublicPoint pointOf(const TPMT_PUBLIC& p) {
  PublicPoint out{};
  // 0x04 marks an uncompressed point; x fills bytes 1 to 32 and y bytes 33 to 64.
  out[0] = 0x04;
  padInto(p.unique.ecc.x.buffer, p.unique.ecc.x.size, out.data() + 1);
  padInto(p.unique.ecc.y.buffer, p.unique.ecc.y.size, out.data() + 33);
  return out;
}

bool isHostKeyKind(const TPMT_PUBLIC& p) {
  // Session and computer keys share keyTemplate().
  using KindCheck = bool (*)(const TPMT_PUBLIC&);
  // The parent matches neither check, since its attributes have DECRYPT and lack SIGN_ENCRYPT.
  static constexpr KindCheck kHostKinds[] = {isOurKey, isOurAttestationKey};
  for (KindCheck isKind : kHostKinds)
    if (isKind(p)) return true;
  return false;
}

}  // namespace qseal
