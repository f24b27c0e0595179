#include "keys/tpm_attest.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto.h"
#include "keys/tpm_key_file.h"
#include "keys/tpm_marshal.h"
#include "keys/tpm_rc.h"
#include "keys/tpm_templates.h"

namespace qseal {
namespace {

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
constexpr TPM2_HANDLE kChainFirst = 0x01C00100, kChainLast = 0x01C001FF;
constexpr TPM2_HANDLE kPersistentEkFirst = 0x81010000, kPersistentEkLast = 0x8101FFFF;
// The TCG's provisioning handles for the RSA and the ECC endorsement key.
constexpr TPM2_HANDLE kProvisionedRsa = 0x81010001, kProvisionedEcc = 0x81010002;
// What a TPM that does not say is sure to take in one NV_Read.
constexpr UINT16 kDefaultNvChunk = 768;

struct Parts {
  Bytes wrapped;
  TPM2B_PUBLIC pub;
  TPM2B_PRIVATE priv;
};

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct BnFree { void operator()(BIGNUM* b) const { BN_free(b); } };

Bytes nameOfNv(const TPMS_NV_PUBLIC& p) {
  std::uint8_t area[sizeof(TPMS_NV_PUBLIC)];
  std::size_t used = 0;
  if (Tss2_MU_TPMS_NV_PUBLIC_Marshal(&p, area, sizeof area, &used) != TSS2_RC_SUCCESS) return {};
  return hashedName(p.nameAlg, {area, used});
}

// What ESAPI read of an object when it made its ESYS_TR (the one ReadPublic
// or NV_ReadPublic of Esys_TR_FromTPMPublic), taken from the TR's serialized
// form: its handle, its name, a resource type, then the public area. Taken
// only when the public area gives that very name, so a form this code does
// not know gives nothing, and the caller asks the TPM again.
template <typename T, TSS2_RC (*Unmarshal)(const std::uint8_t*, std::size_t, std::size_t*, T*)>
std::optional<T> publicKnownTo(ESYS_CONTEXT* e, ESYS_TR handle, const std::function<Bytes(const T&)>& nameOf) {
  std::uint8_t* raw = nullptr;
  std::size_t size = 0;
  if (Esys_TR_Serialize(e, handle, &raw, &size) != TSS2_RC_SUCCESS) return std::nullopt;
  const Bytes serial(raw, raw + size);
  Esys_Free(raw);
  std::size_t at = 0;
  UINT32 tpmHandle = 0, type = 0;
  TPM2B_NAME name{};
  T value{};
  if (Tss2_MU_UINT32_Unmarshal(serial.data(), serial.size(), &at, &tpmHandle) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_NAME_Unmarshal(serial.data(), serial.size(), &at, &name) != TSS2_RC_SUCCESS ||
      Tss2_MU_UINT32_Unmarshal(serial.data(), serial.size(), &at, &type) != TSS2_RC_SUCCESS ||
      Unmarshal(serial.data(), serial.size(), &at, &value) != TSS2_RC_SUCCESS)
    return std::nullopt;
  TPM2B_NAME* known = nullptr;
  const bool same = Esys_TR_GetName(e, handle, &known) == TSS2_RC_SUCCESS && name.size > 0 &&
                    nameBytes(*known) == nameBytes(name) && nameOf(value) == nameBytes(name);
  Esys_Free(known);
  if (!same) return std::nullopt;
  return value;
}

// Equal but for the key itself.
bool sameTemplate(const TPMT_PUBLIC& a, const TPMT_PUBLIC& b) {
  TPMT_PUBLIC x = a, y = b;
  std::memset(&x.unique, 0, sizeof x.unique);
  std::memset(&y.unique, 0, sizeof y.unique);
  return marshal<TPMT_PUBLIC, Tss2_MU_TPMT_PUBLIC_Marshal>(x) == marshal<TPMT_PUBLIC, Tss2_MU_TPMT_PUBLIC_Marshal>(y);
}

bool bnInto(const BIGNUM* value, std::uint8_t* out, std::size_t size) {
  return BN_num_bytes(value) <= static_cast<int>(size) && BN_bn2binpad(value, out, static_cast<int>(size)) ==
                                                              static_cast<int>(size);
}

// The public area the endorsement key of this template has when its key is
// the certificate's; nothing when the certificate holds another kind of key.
std::optional<TPMT_PUBLIC> publicOfCertificate(const EkSlot& slot, const Bytes& der) {
  const std::uint8_t* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::nullopt;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr) return std::nullopt;
  TPMT_PUBLIC pub = ekTemplate(slot).publicArea;
  auto big = [&](const char* name) {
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
    if (std::string(group) != (p384 ? "secp384r1" : "prime256v1")) return std::nullopt;
    const std::size_t size = p384 ? 48 : 32;
    auto x = big(OSSL_PKEY_PARAM_EC_PUB_X), y = big(OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!x || !y || !bnInto(x.get(), pub.unique.ecc.x.buffer, size) || !bnInto(y.get(), pub.unique.ecc.y.buffer, size))
      return std::nullopt;
    pub.unique.ecc.x.size = pub.unique.ecc.y.size = static_cast<UINT16>(size);
  } else {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
    auto n = big(OSSL_PKEY_PARAM_RSA_N), e = big(OSSL_PKEY_PARAM_RSA_E);
    const std::size_t size = pub.parameters.rsaDetail.keyBits / 8;
    if (!n || !e || !BN_is_word(e.get(), 65537) || BN_num_bytes(n.get()) != static_cast<int>(size) ||
        !bnInto(n.get(), pub.unique.rsa.buffer, size))
      return std::nullopt;
    pub.unique.rsa.size = static_cast<UINT16>(size);
  }
  return pub;
}

// What the TPM holds in a range of handles.
std::vector<TPM2_HANDLE> handlesIn(Chip& chip, TPM2_HANDLE first, TPM2_HANDLE last) {
  std::vector<TPM2_HANDLE> out;
  TPM2_HANDLE next = first;
  for (;;) {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* raw = nullptr;
    TSS2_RC rc = Esys_GetCapability(chip.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, next,
                                    TPM2_MAX_CAP_HANDLES, &more, &raw);
    EsysPtr<TPMS_CAPABILITY_DATA> data(raw);
    chip.check(rc, "GetCapability");
    const TPML_HANDLE& handles = data->data.handles;
    bool past = handles.count == 0;
    for (UINT32 i = 0; i < handles.count; ++i) {
      if (handles.handle[i] > last) {
        past = true;
        break;
      }
      out.push_back(handles.handle[i]);
    }
    if (past || more != TPM2_YES) return out;
    next = handles.handle[handles.count - 1] + 1;
  }
}

struct Properties {
  std::string manufacturer;
  UINT16 nvChunk = kDefaultNvChunk;
};

Properties properties(Chip& chip) {
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* raw = nullptr;
  // From TPM_PT_MANUFACTURER to TPM_PT_NV_BUFFER_MAX in one answer.
  TSS2_RC rc = Esys_GetCapability(chip.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                                  TPM2_PT_MANUFACTURER, TPM2_PT_NV_BUFFER_MAX - TPM2_PT_MANUFACTURER + 1, &more, &raw);
  EsysPtr<TPMS_CAPABILITY_DATA> data(raw);
  chip.check(rc, "GetCapability");
  Properties out;
  const TPML_TAGGED_TPM_PROPERTY& list = data->data.tpmProperties;
  for (UINT32 i = 0; i < list.count; ++i) {
    const UINT32 value = list.tpmProperty[i].value;
    if (list.tpmProperty[i].property == TPM2_PT_MANUFACTURER) {
      // Four characters, padded with spaces in the TCG's vendor registry;
      // some TPMs (swtpm among them) pad with NUL, which is no text.
      for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((value >> shift) & 0xff);
        out.manufacturer += c >= 0x20 && c < 0x7f ? c : ' ';
      }
    } else if (list.tpmProperty[i].property == TPM2_PT_NV_BUFFER_MAX && value > 0) {
      out.nvChunk = static_cast<UINT16>(std::min<UINT32>(value, TPM2_MAX_NV_BUFFER_SIZE));
    }
  }
  return out;
}

// The index's content, read with its own empty password, else the owner's;
// nothing when neither may read it.
std::optional<Bytes> readNv(Chip& chip, TPM2_HANDLE index, UINT16 chunk) {
  ESYS_CONTEXT* e = chip.esys();
  ESYS_TR nv = ESYS_TR_NONE;
  TSS2_RC rc = Esys_TR_FromTPMPublic(e, index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &nv);
  if (linkBroken(rc)) chip.check(rc, "NV_ReadPublic");
  if (rc != TSS2_RC_SUCCESS) return std::nullopt;
  std::optional<TPM2B_NV_PUBLIC> nvPublic = publicKnownTo<TPM2B_NV_PUBLIC, Tss2_MU_TPM2B_NV_PUBLIC_Unmarshal>(
      e, nv, [](const TPM2B_NV_PUBLIC& p) { return nameOfNv(p.nvPublic); });
  if (!nvPublic) {
    TPM2B_NV_PUBLIC* rawPublic = nullptr;
    TPM2B_NAME* rawName = nullptr;
    rc = Esys_NV_ReadPublic(e, nv, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &rawPublic, &rawName);
    EsysPtr<TPM2B_NV_PUBLIC> asked(rawPublic);
    EsysPtr<TPM2B_NAME> name(rawName);
    if (linkBroken(rc)) chip.check(rc, "NV_ReadPublic");
    if (rc != TSS2_RC_SUCCESS) {
      Esys_TR_Close(e, &nv);
      return std::nullopt;
    }
    nvPublic = *asked;
  }
  const UINT16 size = nvPublic->nvPublic.dataSize;
  const TPMA_NV attributes = nvPublic->nvPublic.attributes;
  std::vector<ESYS_TR> readers;
  if ((attributes & TPMA_NV_AUTHREAD) != 0) readers.push_back(nv);
  if ((attributes & TPMA_NV_OWNERREAD) != 0) readers.push_back(ESYS_TR_RH_OWNER);
  for (ESYS_TR reader : readers) {
    Bytes out;
    bool refused = false;
    while (out.size() < size && !refused) {
      const UINT16 want = static_cast<UINT16>(std::min<std::size_t>(chunk, size - out.size()));
      TPM2B_MAX_NV_BUFFER* raw = nullptr;
      rc = Esys_NV_Read(e, reader, nv, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, want,
                        static_cast<UINT16>(out.size()), &raw);
      EsysPtr<TPM2B_MAX_NV_BUFFER> data(raw);
      if (linkBroken(rc)) chip.check(rc, "NV_Read");
      if (rc != TSS2_RC_SUCCESS || data->size != want) {
        refused = true;
        break;
      }
      out.insert(out.end(), data->buffer, data->buffer + data->size);
    }
    if (!refused) {
      Esys_TR_Close(e, &nv);
      return out;
    }
  }
  Esys_TR_Close(e, &nv);
  return std::nullopt;
}

// The endorsement key, where it is and how it is used.
struct Ek {
  ESYS_TR handle = ESYS_TR_NONE;
  bool made = false;  // by CreatePrimary here: flushed after use
  TPMT_PUBLIC pub{};
  std::optional<Bytes> certificate;
  std::vector<Bytes> chain;
  std::string manufacturer;
};

bool wanted(const EkSlot& slot, EkKind kind) {
  return kind == EkKind::preferred || slot.ecc == (kind == EkKind::ecc);
}

// Where a TPM maker most likely put a key of this kind first, and the
// other kind's handle last.
std::vector<TPM2_HANDLE> provisionedFirst(std::vector<TPM2_HANDLE> handles, bool ecc) {
  const TPM2_HANDLE own = ecc ? kProvisionedEcc : kProvisionedRsa, other = ecc ? kProvisionedRsa : kProvisionedEcc;
  std::stable_partition(handles.begin(), handles.end(), [&](TPM2_HANDLE h) { return h == own; });
  std::stable_partition(handles.begin(), handles.end(), [&](TPM2_HANDLE h) { return h != other; });
  return handles;
}

// The persistent key among the endorsement handles whose name is `name`.
ESYS_TR persistentNamed(Chip& chip, const std::vector<TPM2_HANDLE>& persistent, const Bytes& name, bool ecc) {
  ESYS_CONTEXT* e = chip.esys();
  for (TPM2_HANDLE h : provisionedFirst(persistent, ecc)) {
    ESYS_TR handle = ESYS_TR_NONE;
    TSS2_RC rc = Esys_TR_FromTPMPublic(e, h, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &handle);
    if (linkBroken(rc)) chip.check(rc, "ReadPublic");
    if (rc != TSS2_RC_SUCCESS) continue;  // one the hierarchy hides, or gone meanwhile
    TPM2B_NAME* raw = nullptr;
    const bool same = Esys_TR_GetName(e, handle, &raw) == TSS2_RC_SUCCESS && nameBytes(*raw) == name;
    Esys_Free(raw);
    if (same) return handle;
    Esys_TR_Close(e, &handle);
  }
  return ESYS_TR_NONE;
}

// A persistent endorsement key of one of these templates, whatever its key.
std::optional<std::pair<ESYS_TR, TPMT_PUBLIC>> persistentOfTemplate(Chip& chip,
                                                                    const std::vector<TPM2_HANDLE>& persistent,
                                                                    const std::vector<TPMT_PUBLIC>& templates) {
  ESYS_CONTEXT* e = chip.esys();
  for (TPM2_HANDLE h : provisionedFirst(persistent, templates.front().type == TPM2_ALG_ECC)) {
    ESYS_TR handle = ESYS_TR_NONE;
    TSS2_RC rc = Esys_TR_FromTPMPublic(e, h, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &handle);
    if (linkBroken(rc)) chip.check(rc, "ReadPublic");
    if (rc != TSS2_RC_SUCCESS) continue;
    std::optional<TPM2B_PUBLIC> pub = publicKnownTo<TPM2B_PUBLIC, Tss2_MU_TPM2B_PUBLIC_Unmarshal>(
        e, handle, [](const TPM2B_PUBLIC& p) { return nameOfAny(p.publicArea); });
    if (!pub) {
      const PublicRead read = readPublic(e, handle);
      if (linkBroken(read.rc)) chip.check(read.rc, "ReadPublic");
      if (read.rc == TSS2_RC_SUCCESS) pub = *read.pub;
    }
    if (pub)
      for (const TPMT_PUBLIC& t : templates)
        if (sameTemplate(pub->publicArea, t)) return std::make_pair(handle, pub->publicArea);
    Esys_TR_Close(e, &handle);
  }
  return std::nullopt;
}

// CreatePrimary in the endorsement hierarchy. Throws NoEndorsement when the
// hierarchy refuses.
std::pair<ESYS_TR, TPMT_PUBLIC> makeEk(Chip& chip, const EkSlot& slot) {
  ESYS_TR handle = ESYS_TR_NONE;
  EsysPtr<TPM2B_PUBLIC> pub;
  const TSS2_RC rc = chip.createPrimary(chip.esys(), ESYS_TR_RH_ENDORSEMENT, ekTemplate(slot), handle, pub);
  if (endorsementRefused(rc, 1)) throw NoEndorsement("endorsement hierarchy refused");
  chip.check(rc, "CreatePrimary");
  return {handle, pub->publicArea};
}

// Never throws: it runs on the way out of a failure too.
void flushEk(Chip& chip, Ek& ek) {
  ESYS_CONTEXT* e = chip.openContext();
  if (ek.handle == ESYS_TR_NONE || e == nullptr) return;
  if (ek.made) Esys_FlushContext(e, ek.handle);
  else Esys_TR_Close(e, &ek.handle);
  ek.handle = ESYS_TR_NONE;
}

// The endorsement key of `kind` that its certificate names, found among the
// persistent keys or made, compared with the certificate either way; the
// certificate's index decides the template. To activate, the certificate is
// not read again: the key of that template is the one enrol named. Without
// any certificate, the key of the kind's preferred template. Throws
// NoEndorsement or KeyServiceError.
Ek findEk(Chip& chip, EkKind kind, bool forEnrol) {
  Ek ek;
  Properties props;
  if (forEnrol) props = properties(chip);
  ek.manufacturer = props.manufacturer;
  const std::vector<TPM2_HANDLE> indices = handlesIn(chip, kEkIndexFirst, kEkIndexLast);
  const EkSlot* certified = nullptr;
  for (const EkSlot& slot : ekSlots()) {
    if (!wanted(slot, kind) || std::find(indices.begin(), indices.end(), slot.index) == indices.end()) continue;
    if (forEnrol) ek.certificate = readNv(chip, slot.index, props.nvChunk);
    if (!forEnrol || ek.certificate) {
      certified = &slot;
      break;
    }
  }
  const std::vector<TPM2_HANDLE> persistent = handlesIn(chip, kPersistentEkFirst, kPersistentEkLast);
  if (certified != nullptr && !forEnrol) {
    if (auto found = persistentOfTemplate(chip, persistent, {ekTemplate(*certified).publicArea})) {
      ek.handle = found->first;
      ek.pub = found->second;
      return ek;
    }
    auto [handle, made] = makeEk(chip, *certified);
    ek.handle = handle;
    ek.made = true;
    ek.pub = made;
    return ek;
  }
  if (certified != nullptr) {
    const std::optional<TPMT_PUBLIC> want = publicOfCertificate(*certified, *ek.certificate);
    if (!want) throw NoEndorsement("certificate names no key of its template");
    const Bytes name = nameOfAny(*want);
    ek.pub = *want;
    ek.handle = persistentNamed(chip, persistent, name, certified->ecc);
    if (ek.handle == ESYS_TR_NONE) {
      auto [handle, made] = makeEk(chip, *certified);
      ek.handle = handle;
      ek.made = true;
      if (nameOfAny(made) != name) {
        flushEk(chip, ek);
        throw NoEndorsement("no template gives the certificate's key");
      }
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
    const EkSlot* low = nullptr;
    for (const EkSlot& slot : ekSlots())
      if (slot.ecc == ecc) {
        templates.push_back(ekTemplate(slot).publicArea);
        if (slot.lowRange) low = &slot;
      }
    if (auto found = persistentOfTemplate(chip, persistent, templates)) {
      ek.handle = found->first;
      ek.pub = found->second;
      return ek;
    }
    try {
      auto [handle, made] = makeEk(chip, *low);
      ek.handle = handle;
      ek.made = true;
      ek.pub = made;
      return ek;
    } catch (const NoEndorsement&) {
      if (kind != EkKind::preferred || !ecc) throw;
    }
  }
  throw NoEndorsement("no endorsement key");
}

Bytes publicBytes(const TPMT_PUBLIC& area) {
  TPM2B_PUBLIC pub{};
  pub.publicArea = area;
  return marshalPublic(pub);
}

template <typename T, TSS2_RC (*Unmarshal)(const std::uint8_t*, std::size_t, std::size_t*, T*),
          TSS2_RC (*Marshal)(const T*, std::uint8_t*, std::size_t, std::size_t*)>
T exactly(const Bytes& bytes) {
  std::optional<T> value = unmarshalExactly<T, Unmarshal, Marshal>(bytes);
  if (!value) throw CredentialRefused("credential form");
  return *value;
}

// A statement of the TPM that certifies the object of `name`, for `qualifier`.
bool certifies(const Bytes& attest, const Bytes& name, std::span<const std::uint8_t> qualifier) {
  TPMS_ATTEST parsed{};
  std::size_t used = 0;
  if (Tss2_MU_TPMS_ATTEST_Unmarshal(attest.data(), attest.size(), &used, &parsed) != TSS2_RC_SUCCESS ||
      used != attest.size() || parsed.magic != TPM2_GENERATED_VALUE || parsed.type != TPM2_ST_ATTEST_CERTIFY)
    return false;
  const TPM2B_DATA& extra = parsed.extraData;
  const TPM2B_NAME& certified = parsed.attested.certify.name;
  return Bytes(extra.buffer, extra.buffer + extra.size) == Bytes(qualifier.begin(), qualifier.end()) &&
         nameBytes(certified) == name;
}

class TpmAttestationKey final : public AttestationKey {
 public:
  TpmAttestationKey(std::shared_ptr<Chip> chip, Parts parts) : chip_(std::move(chip)), parts_(std::move(parts)) {}

  Bytes wrapped() const override { return parts_.wrapped; }
  Bytes publicArea() const override { return marshalPublic(parts_.pub); }

  // Held beside the subject. Throws KeyServiceError.
  ESYS_TR held() {
    ESYS_TR handle = chip_->heldHandle(parts_.wrapped);
    if (handle != ESYS_TR_NONE) return handle;
    const std::optional<ESYS_TR> loaded = chip_->hold(parts_.wrapped, parts_.pub, parts_.priv);
    if (!loaded) throw KeyServiceError("TPM no longer loads the attestation key");
    return *loaded;
  }

  Certification certify(SigningKey& subject, std::span<const std::uint8_t> qualifier) override {
    auto* key = dynamic_cast<TpmSubject*>(&subject);
    if (key == nullptr) throw KeyServiceError("not a key of this TPM");
    TPM2B_DATA qualifying{};
    if (qualifier.size() > sizeof qualifying.buffer) throw KeyServiceError("qualifier too long");
    qualifying.size = static_cast<UINT16>(qualifier.size());
    std::memcpy(qualifying.buffer, qualifier.data(), qualifier.size());
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    const Bytes subjectName = nameOf(key->publicArea().publicArea);
    chip_->startOperation();
    // What goes out is checked first, as every signature of the host is: on
    // a TPM without a resource manager another program may have flushed the
    // attestation key or the subject and loaded its own object at that
    // handle. The handles are then forgotten without a command (flushing
    // would flush the other program's object), and both loaded once more.
    bool reloaded = false;
    for (;;) {
      const ESYS_TR signer = held();
      if (!key->loadResident()) throw KeyServiceError("TPM no longer loads this key");
      TPM2B_ATTEST* info = nullptr;
      TPMT_SIGNATURE* raw = nullptr;
      const TSS2_RC rc = Esys_Certify(chip_->esys(), chip_->residentHandle(key->wrappedBytes()), signer,
                                      ESYS_TR_PASSWORD, ESYS_TR_PASSWORD, ESYS_TR_NONE, &qualifying, &scheme, &info, &raw);
      EsysPtr<TPM2B_ATTEST> attest(info);
      EsysPtr<TPMT_SIGNATURE> sig(raw);
      if (chip_->pauseBeforeRetry(rc)) continue;
      chip_->check(rc, "Certify");
      Certification out;
      out.publicArea = marshalPublic(key->publicArea());
      out.attest.assign(attest->attestationData, attest->attestationData + attest->size);
      const std::optional<RawSignature> es256 = es256Of(*sig);
      if (!es256) throw KeyServiceError("TPM signature form");
      out.sig = *es256;
      if (verifier().verifies(sha256(out.attest), out.sig) && certifies(out.attest, subjectName, qualifier))
        return out;
      if (reloaded) throw KeyServiceError("TPM certification does not verify");
      chip_->forgetHeld();
      chip_->forgetResident();
      reloaded = true;
    }
  }


  Bytes activate(EkKind kind, const Bytes& credentialBlob, const Bytes& encryptedSecret) override {
    const auto blob = exactly<TPM2B_ID_OBJECT, Tss2_MU_TPM2B_ID_OBJECT_Unmarshal, Tss2_MU_TPM2B_ID_OBJECT_Marshal>(
        credentialBlob);
    const auto secret = exactly<TPM2B_ENCRYPTED_SECRET, Tss2_MU_TPM2B_ENCRYPTED_SECRET_Unmarshal,
                                Tss2_MU_TPM2B_ENCRYPTED_SECRET_Marshal>(encryptedSecret);
    // The parent, the AK and the EK (a persistent key takes a slot too when
    // used) fill swtpm's three slots.
    chip_->unloadResident();
    const ESYS_TR ak = held();
    Ek ek = findEk(*chip_, kind, false);
    const TpmHandle ekHandle(*chip_, ek.handle, ek.made ? TpmHandle::End::flush : TpmHandle::End::close);
    ESYS_CONTEXT* e = chip_->esys();
    ESYS_TR auth = ESYS_TR_PASSWORD;
    // Flushed on every way out: swtpm has few session slots.
    std::optional<TpmHandle> session;
    if ((ek.pub.objectAttributes & TPMA_OBJECT_USERWITHAUTH) == 0) {
      // The low range's key takes no password: its policy is a proof of the
      // endorsement hierarchy's (empty) one.
      TPMT_SYM_DEF none{};
      none.algorithm = TPM2_ALG_NULL;
      ESYS_TR handle = ESYS_TR_NONE;
      TSS2_RC rc = Esys_StartAuthSession(e, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                         nullptr, TPM2_SE_POLICY, &none, ek.pub.nameAlg, &handle);
      chip_->check(rc, "StartAuthSession");
      session.emplace(*chip_, handle, TpmHandle::End::flush);
      TPM2B_TIMEOUT* timeout = nullptr;
      TPMT_TK_AUTH* ticket = nullptr;
      rc = Esys_PolicySecret(e, ESYS_TR_RH_ENDORSEMENT, handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, nullptr,
                             nullptr, nullptr, 0, &timeout, &ticket);
      Esys_Free(timeout);
      Esys_Free(ticket);
      if (endorsementRefused(rc, 1)) throw NoEndorsement("endorsement authorization refused");
      chip_->check(rc, "PolicySecret");
      auth = handle;
    }
    chip_->startOperation();
    EsysPtr<TPM2B_DIGEST> credential;
    TSS2_RC rc;
    do {
      TPM2B_DIGEST* raw = nullptr;
      // A persistent key takes a slot while the command runs.
      rc = chip_->withObjectSlot([&] {
        return Esys_ActivateCredential(e, ak, ek.handle, ESYS_TR_PASSWORD, auth, ESYS_TR_NONE, &blob, &secret, &raw);
      });
      credential.reset(raw);
    } while (chip_->pauseBeforeRetry(rc));
    // A parameter the TPM cannot use (integrity, value, size, point) was not
    // made for this key and this endorsement key.
    if (aboutParameter(rc)) throw CredentialRefused("credential refused");
    if (endorsementRefused(rc, 2)) throw NoEndorsement("endorsement key refused");
    chip_->check(rc, "ActivateCredential");
    return Bytes(credential->buffer, credential->buffer + credential->size);
  }

 private:
  const Es256Verifier& verifier() {
    if (!verifier_) verifier_ = std::make_unique<const Es256Verifier>(pointOf(parts_.pub.publicArea));
    return *verifier_;
  }

  std::shared_ptr<Chip> chip_;
  Parts parts_;
  std::unique_ptr<const Es256Verifier> verifier_;
};

}  // namespace

std::span<const EkSlot> ekSlots() { return kSlots; }



TPM2B_PUBLIC ekTemplate(const EkSlot& slot) {
  TPM2B_PUBLIC t{};
  TPMT_PUBLIC& p = t.publicArea;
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
    if (slot.lowRange) p.unique.ecc.x.size = p.unique.ecc.y.size = 32;
  } else {
    auto& rsa = p.parameters.rsaDetail;
    rsa.symmetric = sym;
    rsa.scheme.scheme = TPM2_ALG_NULL;
    rsa.keyBits = big ? 3072 : 2048;
    rsa.exponent = 0;
    if (slot.lowRange) p.unique.rsa.size = 256;
  }
  return t;
}

std::unique_ptr<AttestationKey> makeTpmAttestationKey(const std::shared_ptr<Chip>& chip) {
  const CreatedKey made = createChild(*chip, attestationKeyTemplate());
  if (!isOurAttestationKey(made.pub.publicArea)) throw KeyServiceError("TPM made an unexpected key");
  Bytes wrapped = encodeTpmKeyFile({marshalPublic(made.pub), marshalPrivate(made.priv)});
  return std::make_unique<TpmAttestationKey>(chip, Parts{std::move(wrapped), made.pub, made.priv});
}

std::unique_ptr<AttestationKey> restoreTpmAttestationKey(const std::shared_ptr<Chip>& chip,
                                                         std::span<const std::uint8_t> wrapped) {
  const std::optional<KeyHalves> halves = readKeyFile(wrapped, isOurAttestationKey);
  if (!halves) return nullptr;
  auto key =
      std::make_unique<TpmAttestationKey>(chip, Parts{Bytes(wrapped.begin(), wrapped.end()), halves->pub, halves->priv});
  if (!chip->hold(Bytes(wrapped.begin(), wrapped.end()), halves->pub, halves->priv)) return nullptr;
  return key;
}

Endorsement tpmEndorsement(Chip& chip, EkKind kind) {
  // A primary made here needs a slot beside the parent and the AK.
  chip.unloadResident();
  chip.release();
  Ek ek = findEk(chip, kind, true);
  flushEk(chip, ek);
  Endorsement out;
  out.publicArea = publicBytes(ek.pub);
  out.manufacturer = ek.manufacturer;
  out.certificate = std::move(ek.certificate);
  out.chain = std::move(ek.chain);
  return out;
}

}  // namespace qseal
