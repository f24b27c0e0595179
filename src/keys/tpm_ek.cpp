/*
 * Finds the TPM's endorsement key and, for enrolment, its certificates. findEk picks the first
 * wanted slot of kSlots whose certificate index exists, builds that slot's template, then takes a
 * matching persistent key or makes the primary with makeEk. For enrolment the key must have the
 * name computed from the certificate; otherwise the index's presence alone picks the template.
 * Without a certificate any persistent key of a known template will do. The Ek owns the handle it
 * returns: a persistent key is only closed, a primary made here is flushed.
 */
#include "keys/tpm_ek.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "keys/tpm_marshal.h"
#include "keys/tpm_nv.h"
#include "keys/tpm_objects.h"
#include "keys/tpm_rc.h"

namespace qseal {
namespace {

// Without USERWITHAUTH a password does not authorize the key's use, its policy does; activate
// tests that bit to decide whether it must open a policy session.
constexpr TPMA_OBJECT kEkAttributesA = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_ADMINWITHPOLICY |
                                       TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
constexpr TPMA_OBJECT kEkAttributesB = kEkAttributesA | TPMA_OBJECT_USERWITHAUTH;

// PolicySecret(TPM_RH_ENDORSEMENT), and the high range's PolicyOR of it with
// PolicyAuthorizeNV, in SHA-256 and SHA-384.
constexpr std::uint8_t kPolicyA[32] = {0x83, 0x71, 0x97, 0x67, 0x44, 0x84, 0xB3, 0xF8, 0x1A, 0x90, 0xCC,
                                       0x8D, 0x46, 0xA5, 0xD7, 0x24, 0xFD, 0x52, 0xD7, 0x6E, 0x06, 0x52,
                                       0x0B, 0x64, 0xF2, 0xA1, 0xDA, 0x1B, 0x33, 0x14, 0x69, 0xAA};
constexpr std::uint8_t kPolicyB256[32] = {0xCA, 0x3D, 0x0A, 0x99, 0xA2, 0xB9, 0x39, 0x06, 0xF7, 0xA3, 0x34,
                                          0x24, 0x14, 0xEF, 0xCF, 0xB3, 0xA3, 0x85, 0xD4, 0x4C, 0xD1, 0xFD,
                                          0x45, 0x90, 0x89, 0xD1, 0x9B, 0x50, 0x71, 0xC0, 0xB7, 0xA0};
constexpr std::uint8_t kPolicyB384[48] = {0xB2, 0x6E, 0x7D, 0x28, 0xD1, 0x1A, 0x50, 0xBC, 0x53, 0xD8, 0x82, 0xBC,
                                          0xF5, 0xFD, 0x3A, 0x1A, 0x07, 0x41, 0x48, 0xBB, 0x35, 0xD3, 0xB4, 0xE4,
                                          0xCB, 0x1C, 0x0A, 0xD9, 0xBD, 0xE4, 0x19, 0xCA, 0xCB, 0x47, 0xBA, 0x09,
                                          0x69, 0x96, 0x46, 0x15, 0x0F, 0x9F, 0xC0, 0x00, 0xF3, 0xF8, 0x0E, 0x12};

// ECC first: an ECC primary takes milliseconds to make, an RSA one seconds.
constexpr EkSlot kSlots[] = {
    {0x01C0000A, true, true},   {0x01C00014, true, false}, {0x01C00016, true, false},
    {0x01C00002, false, true},  {0x01C00012, false, false}, {0x01C0001C, false, false},
};
constexpr TPM2_HANDLE kEkIndexFirst = 0x01C00000, kEkIndexLast = 0x01C001FF;
// The upper half of the range above, so the one list of indices that findEk fetches holds both the
// key certificates and the chain.
constexpr TPM2_HANDLE kChainFirst = 0x01C00100, kChainLast = 0x01C001FF;
constexpr TPM2_HANDLE kPersistentEkFirst = 0x81010000, kPersistentEkLast = 0x8101FFFF;
// The TCG's provisioning handles for the RSA and the ECC endorsement key.
constexpr TPM2_HANDLE kProvisionedRsa = 0x81010001, kProvisionedEcc = 0x81010002;
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct BnFree { void operator()(BIGNUM* b) const { BN_free(b); } };

// Equal but for the key itself.
bool sameTemplate(const TPMT_PUBLIC& a, const TPMT_PUBLIC& b) {
  // Works on copies and clears the whole unique field, sizes included: a high-range template has
  // size 0 there, while a real P-256 key has 32. Comparing the marshalled forms keeps unused union
  // bytes and buffer tails out of the result.
  TPMT_PUBLIC x = a, y = b;
  std::memset(&x.unique, 0, sizeof x.unique);
  std::memset(&y.unique, 0, sizeof y.unique);
  return marshal<TPMT_PUBLIC, Tss2_MU_TPMT_PUBLIC_Marshal>(x) == marshal<TPMT_PUBLIC, Tss2_MU_TPMT_PUBLIC_Marshal>(y);
}

// Writes the number at a fixed width, padded with zeros on the left: a P-256 coordinate that needs
// only 31 bytes still fills 32. A number wider than the field is refused before anything is
// written.
bool bnInto(const BIGNUM* value, std::uint8_t* out, std::size_t size) {
  return BN_num_bytes(value) <= static_cast<int>(size) && BN_bn2binpad(value, out, static_cast<int>(size)) ==
                                                              static_cast<int>(size);
}

// The public area the endorsement key of this template has when its key is
// the certificate's; nothing when the certificate holds another kind of key.
std::optional<TPMT_PUBLIC> publicOfCertificate(const EkSlot& slot, const Bytes& der) {
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const std::uint8_t* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::nullopt;
  // Borrowed from the certificate: it lives as long as cert and must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr) return std::nullopt;
  // Attributes, policy and schemes come from the slot's template, and only the unique field from
  // the certificate. The result therefore has the name of the TPM's key only if that key was made
  // from this template.
  TPMT_PUBLIC pub = ekTemplate(slot).publicArea;
  auto big = [&](const char* name) {
    // With a null pointer OpenSSL allocates the number, which the unique_ptr then owns. A
    // parameter that cannot be read leaves it null, and the callers test for that.
    BIGNUM* raw = nullptr;
    EVP_PKEY_get_bn_param(key, name, &raw);
    return std::unique_ptr<BIGNUM, BnFree>(raw);
  };
  if (slot.ecc) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return std::nullopt;
    char group[64] = {};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1)
      return std::nullopt;
    const bool p384 = pub.parameters.eccDetail.curveID == TPM2_ECC_NIST_P384;
    // OpenSSL's name for P-256 is prime256v1. A P-256 certificate found at the P-384 index
    // 0x01C00016 is refused here.
    if (std::string(group) != (p384 ? "secp384r1" : "prime256v1")) return std::nullopt;
    const std::size_t size = p384 ? 48 : 32;
    auto x = big(OSSL_PKEY_PARAM_EC_PUB_X), y = big(OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!x || !y || !bnInto(x.get(), pub.unique.ecc.x.buffer, size) || !bnInto(y.get(), pub.unique.ecc.y.buffer, size))
      return std::nullopt;
    // A high-range template leaves these sizes at 0, so they are set in either case; the name is a
    // hash that covers them.
    pub.unique.ecc.x.size = pub.unique.ecc.y.size = static_cast<UINT16>(size);
  } else {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
    auto n = big(OSSL_PKEY_PARAM_RSA_N), e = big(OSSL_PKEY_PARAM_RSA_E);
    const std::size_t size = pub.parameters.rsaDetail.keyBits / 8;
    // The template's exponent field stays 0, which in a TPM public area means 65537, so a
    // certificate with another exponent cannot match. The modulus must fill the key size exactly:
    // 2048 bits give 256 bytes, 3072 give 384.
    if (!n || !e || !BN_is_word(e.get(), 65537) || BN_num_bytes(n.get()) != static_cast<int>(size) ||
        !bnInto(n.get(), pub.unique.rsa.buffer, size))
      return std::nullopt;
    pub.unique.rsa.size = static_cast<UINT16>(size);
  }
  return pub;
}

bool wanted(const EkSlot& slot, EkKind kind) {
  // The preferred kind takes every slot. For any other kind the two booleans must agree, so a kind
  // that is not ecc passes just the RSA slots.
  return kind == EkKind::preferred || slot.ecc == (kind == EkKind::ecc);
}

// Where a TPM maker most likely put a key of this kind first, and the
// other kind's handle last.
std::vector<TPM2_HANDLE> provisionedFirst(std::vector<TPM2_HANDLE> handles, bool ecc) {
  const TPM2_HANDLE own = ecc ? kProvisionedEcc : kProvisionedRsa, other = ecc ? kProvisionedRsa : kProvisionedEcc;
  // Two stable passes keep the order of the remaining handles. With ecc set, 0x81010001,
  // 0x81010002, 0x81010005 becomes 0x81010002, 0x81010001, 0x81010005 after the first pass and
  // 0x81010002, 0x81010005, 0x81010001 after the second.
  std::stable_partition(handles.begin(), handles.end(), [&](TPM2_HANDLE h) { return h == own; });
  std::stable_partition(handles.begin(), handles.end(), [&](TPM2_HANDLE h) { return h != other; });
  return handles;
}

// The persistent key at `h`, closed when it goes; none when the TPM holds
// nothing there that it shows (one the hierarchy hides, or gone meanwhile).
std::unique_ptr<TpmHandle> persistentAt(Chip& chip, TPM2_HANDLE h) {
  ESYS_TR handle = ESYS_TR_NONE;
  const TSS2_RC rc = Esys_TR_FromTPMPublic(chip.esys(), h, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &handle);
  // A broken link ends the whole search, as check closes it and throws; any other failure only
  // skips this handle.
  if (linkBroken(rc)) chip.check(rc, "ReadPublic");
  if (rc != TSS2_RC_SUCCESS) return nullptr;
  return std::make_unique<TpmHandle>(chip, handle, TpmHandle::End::close);
}

// The persistent key among the endorsement handles whose name is `name`.
std::unique_ptr<TpmHandle> persistentNamed(Chip& chip, const std::vector<TPM2_HANDLE>& persistent, const Bytes& name,
                                           bool ecc) {
  for (TPM2_HANDLE h : provisionedFirst(persistent, ecc)) {
    std::unique_ptr<TpmHandle> handle = persistentAt(chip, h);
    if (!handle) continue;
    TPM2B_NAME* raw = nullptr;
    // Answered from what ESAPI recorded when persistentAt read the public area, so it costs no
    // further command.
    const TSS2_RC rc = Esys_TR_GetName(chip.esys(), handle->get(), &raw);
    const EsysPtr<TPM2B_NAME> known(raw);
    if (rc == TSS2_RC_SUCCESS && nameBytes(*known) == name) return handle;
  }
  return nullptr;
}

// A persistent endorsement key of one of these templates, whatever its key.
// ESAPI keeps the public area it read to itself: it is read once more.
std::unique_ptr<TpmHandle> persistentOfTemplate(Chip& chip, const std::vector<TPM2_HANDLE>& persistent,
                                                const std::vector<TPMT_PUBLIC>& templates, TPMT_PUBLIC& pub) {
  // `templates` must not be empty and must hold one kind of key, since its first entry alone
  // decides the order of the handles.
  for (TPM2_HANDLE h : provisionedFirst(persistent, templates.front().type == TPM2_ALG_ECC)) {
    std::unique_ptr<TpmHandle> handle = persistentAt(chip, h);
    if (!handle) continue;
    const PublicRead read = readPublic(chip.esys(), handle->get());
    if (linkBroken(read.rc)) chip.check(read.rc, "ReadPublic");
    if (read.rc != TSS2_RC_SUCCESS) continue;
    for (const TPMT_PUBLIC& t : templates)
      if (sameTemplate(read.pub->publicArea, t)) {
        // `pub` is written only on a match, so a failed search leaves the caller's value as it
        // was.
        pub = read.pub->publicArea;
        return handle;
      }
  }
  return nullptr;
}

// CreatePrimary in the endorsement hierarchy, flushed when it goes. Throws
// NoEndorsement when the hierarchy refuses.
std::unique_ptr<TpmHandle> makeEk(Chip& chip, const EkSlot& slot, TPMT_PUBLIC& made) {
  ESYS_TR handle = ESYS_TR_NONE;
  EsysPtr<TPM2B_PUBLIC> pub;
  const TSS2_RC rc = chip.createPrimary(chip.esys(), ESYS_TR_RH_ENDORSEMENT, ekTemplate(slot), handle, pub);
  // Tested ahead of check, which would report the refusal as a general TPM failure; findEk relies
  // on NoEndorsement to move on from ECC to RSA.
  if (endorsementRefused(rc, 1)) throw NoEndorsement("endorsement hierarchy refused");
  chip.check(rc, "CreatePrimary");
  // Owned as soon as the command is known to have succeeded, so that the object slot is given back
  // on every later way out.
  auto owned = std::make_unique<TpmHandle>(chip, handle, TpmHandle::End::flush);
  made = pub->publicArea;
  return owned;
}

}  // namespace

std::span<const EkSlot> ekSlots() { return kSlots; }

// A TPM derives a primary from the hierarchy's seed and this template, so the same slot gives the
// same key each time while the seed stays. Changing any field, even a length, gives a different
// key that no longer fits the certificate.
TPM2B_PUBLIC ekTemplate(const EkSlot& slot) {
  TPM2B_PUBLIC t{};
  TPMT_PUBLIC& p = t.publicArea;
  // Decides the name hash, the policy, the AES key size and the curve or modulus size together:
  // 0x01C00016 gives P-384, 0x01C0001C gives RSA 3072, both with AES-256.
  const bool big = slot.index == 0x01C00016 || slot.index == 0x01C0001C;  // the SHA-384 templates
  p.type = slot.ecc ? TPM2_ALG_ECC : TPM2_ALG_RSA;
  p.nameAlg = big ? TPM2_ALG_SHA384 : TPM2_ALG_SHA256;
  p.objectAttributes = slot.lowRange ? kEkAttributesA : kEkAttributesB;
  if (slot.lowRange) {
    p.authPolicy.size = sizeof kPolicyA;
    std::memcpy(p.authPolicy.buffer, kPolicyA, sizeof kPolicyA);
  } else if (big) {
    p.authPolicy.size = sizeof kPolicyB384;
    std::memcpy(p.authPolicy.buffer, kPolicyB384, sizeof kPolicyB384);
  } else {
    p.authPolicy.size = sizeof kPolicyB256;
    std::memcpy(p.authPolicy.buffer, kPolicyB256, sizeof kPolicyB256);
  }
  TPMT_SYM_DEF_OBJECT sym{};
  sym.algorithm = TPM2_ALG_AES;
  sym.keyBits.aes = big ? 256 : 128;
  sym.mode.aes = TPM2_ALG_CFB;
  if (slot.ecc) {
    auto& ecc = p.parameters.eccDetail;
    ecc.symmetric = sym;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    ecc.curveID = big ? TPM2_ECC_NIST_P384 : TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    // The low-range templates carry a unique field of full length, left zero by the initializer
    // above; the high-range ones carry an empty one. The lengths are part of the template.
    if (slot.lowRange) p.unique.ecc.x.size = p.unique.ecc.y.size = 32;
  } else {
    auto& rsa = p.parameters.rsaDetail;
    rsa.symmetric = sym;
    rsa.scheme.scheme = TPM2_ALG_NULL;
    rsa.keyBits = big ? 3072 : 2048;
    rsa.exponent = 0;
    // 256 bytes are the 2048-bit modulus; no low-range slot is one of the larger templates.
    if (slot.lowRange) p.unique.rsa.size = 256;
  }
  return t;
}

Ek findEk(Chip& chip, EkKind kind, bool forEnrol) {
  Ek ek;
  // Outside enrolment the properties are not queried: the manufacturer stays empty, and the
  // default chunk size goes unused because no certificate is read.
  TpmProperties props{{}, kDefaultNvChunk};
  if (forEnrol) props = tpmProperties(chip);
  ek.manufacturer = props.manufacturer;
  const std::vector<TPM2_HANDLE> indices = handlesIn(chip, kEkIndexFirst, kEkIndexLast);
  const EkSlot* certified = nullptr;
  for (const EkSlot& slot : ekSlots()) {
    if (!wanted(slot, kind) || std::find(indices.begin(), indices.end(), slot.index) == indices.end()) continue;
    if (forEnrol) ek.certificate = readNv(chip, slot.index, props.nvChunk);
    // For enrolment an index that is listed but yields no certificate does not count, and the next
    // slot is tried. With the preferred kind, 0x01C0000A wins over 0x01C00002 when both can be
    // read.
    if (!forEnrol || ek.certificate) {
      certified = &slot;
      break;
    }
  }
  const std::vector<TPM2_HANDLE> persistent = handlesIn(chip, kPersistentEkFirst, kPersistentEkLast);
  if (certified != nullptr && !forEnrol) {
    // Matched by template alone, since the certificate was not read and its key is not known here.
    ek.handle = persistentOfTemplate(chip, persistent, {ekTemplate(*certified).publicArea}, ek.pub);
    if (!ek.handle) ek.handle = makeEk(chip, *certified, ek.pub);
    return ek;
  }
  if (certified != nullptr) {
    const std::optional<TPMT_PUBLIC> want = publicOfCertificate(*certified, *ek.certificate);
    if (!want) throw NoEndorsement("certificate names no key of its template");
    // The name hashes the whole public area, so one comparison covers the key, its attributes and
    // its policy.
    const Bytes name = nameOfAny(*want);
    ek.pub = *want;
    ek.handle = persistentNamed(chip, persistent, name, certified->ecc);
    if (!ek.handle) {
      TPMT_PUBLIC made{};
      ek.handle = makeEk(chip, *certified, made);
      // CreatePrimary succeeds whether or not the certificate belongs to the result, so the names
      // must be compared. On the throw ek goes out of scope and its handle flushes the new
      // primary.
      if (nameOfAny(made) != name) throw NoEndorsement("no template gives the certificate's key");
    }
    for (TPM2_HANDLE index : indices)
      if (index >= kChainFirst && index <= kChainLast)
        if (auto der = readNv(chip, index, props.nvChunk)) ek.chain.push_back(std::move(*der));
    return ek;
  }
  // No certificate: a vendor serves it by the key, and any key of the
  // template will do.
  for (bool ecc : {true, false}) {
    if (kind != EkKind::preferred && ecc != (kind == EkKind::ecc)) continue;
    std::vector<TPMT_PUBLIC> templates;
    // Set in each pass because kSlots has a low-range slot for both ECC and RSA; makeEk below
    // dereferences it, so both must stay in the table.
    const EkSlot* low = nullptr;
    for (const EkSlot& slot : ekSlots())
      if (slot.ecc == ecc) {
        templates.push_back(ekTemplate(slot).publicArea);
        if (slot.lowRange) low = &slot;
      }
    ek.handle = persistentOfTemplate(chip, persistent, templates, ek.pub);
    if (ek.handle) return ek;
    try {
      ek.handle = makeEk(chip, *low, ek.pub);
      return ek;
    } catch (const NoEndorsement&) {
      // Only a refused ECC key under the preferred kind is passed over, and RSA is tried next.
      // With a fixed kind, or once RSA is refused too, the refusal goes to the caller.
      if (kind != EkKind::preferred || !ecc) throw;
    }
  }
  throw NoEndorsement("no endorsement key");
}

}  // namespace qseal
