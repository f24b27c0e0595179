#include "keys/tpm_attest.h"

#include <cstring>
#include <optional>
#include <utility>

#include "crypto.h"
#include "keys/tpm_ek.h"
#include "keys/tpm_key_file.h"
#include "keys/tpm_marshal.h"
#include "keys/tpm_objects.h"
#include "keys/tpm_rc.h"
#include "keys/tpm_templates.h"

namespace qseal {
namespace {

struct Parts {
  Bytes wrapped;
  TPM2B_PUBLIC pub;
  TPM2B_PRIVATE priv;
};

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
    // The subject's own key file names it: a key of this service is the
    // host's signing key under our primary, whatever object holds it.
    const Bytes wrapped = subject.wrapped();
    const std::optional<KeyHalves> key = readKeyFile(wrapped, isOurKey);
    if (!key) throw KeyServiceError("not a key of this TPM");
    TPM2B_DATA qualifying{};
    if (qualifier.size() > sizeof qualifying.buffer) throw KeyServiceError("qualifier too long");
    qualifying.size = static_cast<UINT16>(qualifier.size());
    std::memcpy(qualifying.buffer, qualifier.data(), qualifier.size());
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    const Bytes subjectName = nameOf(key->pub.publicArea);
    chip_->startOperation();
    // What goes out is checked first, as every signature of the host is: on
    // a TPM without a resource manager another program may have flushed the
    // attestation key or the subject and loaded its own object at that
    // handle. The handles are then forgotten without a command (flushing
    // would flush the other program's object), and both loaded once more.
    bool reloaded = false;
    for (;;) {
      const ESYS_TR signer = held();
      if (chip_->residentHandle(wrapped) == ESYS_TR_NONE && !chip_->load(wrapped, key->pub, key->priv))
        throw KeyServiceError("TPM no longer loads this key");
      TPM2B_ATTEST* info = nullptr;
      TPMT_SIGNATURE* raw = nullptr;
      const TSS2_RC rc = Esys_Certify(chip_->esys(), chip_->residentHandle(wrapped), signer,
                                      ESYS_TR_PASSWORD, ESYS_TR_PASSWORD, ESYS_TR_NONE, &qualifying, &scheme, &info, &raw);
      EsysPtr<TPM2B_ATTEST> attest(info);
      EsysPtr<TPMT_SIGNATURE> sig(raw);
      if (chip_->pauseBeforeRetry(rc)) continue;
      chip_->check(rc, "Certify");
      Certification out;
      out.publicArea = marshalPublic(key->pub);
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
    const Ek ek = findEk(*chip_, kind, false);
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
      const EsysPtr<TPM2B_TIMEOUT> ownedTimeout(timeout);
      const EsysPtr<TPMT_TK_AUTH> ownedTicket(ticket);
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
        return Esys_ActivateCredential(e, ak, ek.handle->get(), ESYS_TR_PASSWORD, auth, ESYS_TR_NONE, &blob, &secret, &raw);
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


// Throws KeyServiceError.
std::unique_ptr<AttestationKey> makeAttestationKey(const std::shared_ptr<Chip>& chip) {
  const CreatedKey made = createChild(*chip, attestationKeyTemplate());
  if (!isOurAttestationKey(made.pub.publicArea)) throw KeyServiceError("TPM made an unexpected key");
  Bytes wrapped = encodeTpmKeyFile({marshalPublic(made.pub), marshalPrivate(made.priv)});
  return std::make_unique<TpmAttestationKey>(chip, Parts{std::move(wrapped), made.pub, made.priv});
}

// Null when the bytes will never restore an attestation key here: not our
// template, or refused by our own primary. The key is held (loaded) after it.
std::unique_ptr<AttestationKey> restoreAttestationKey(const std::shared_ptr<Chip>& chip,
                                                     std::span<const std::uint8_t> wrapped) {
  const std::optional<KeyHalves> halves = readKeyFile(wrapped, isOurAttestationKey);
  if (!halves) return nullptr;
  auto key =
      std::make_unique<TpmAttestationKey>(chip, Parts{Bytes(wrapped.begin(), wrapped.end()), halves->pub, halves->priv});
  if (!chip->hold(Bytes(wrapped.begin(), wrapped.end()), halves->pub, halves->priv)) return nullptr;
  return key;
}

// Throws NoEndorsement or KeyServiceError.
Endorsement endorsementOf(Chip& chip, EkKind kind) {
  // A primary made here needs a slot beside the parent and the AK.
  chip.unloadResident();
  chip.release();
  Ek ek = findEk(chip, kind, true);
  ek.handle.reset();
  Endorsement out;
  out.publicArea = publicBytes(ek.pub);
  out.manufacturer = ek.manufacturer;
  out.certificate = std::move(ek.certificate);
  out.chain = std::move(ek.chain);
  return out;
}

class TpmAttestor final : public Attestor {
 public:
  explicit TpmAttestor(std::shared_ptr<Chip> chip) : chip_(std::move(chip)) {}
  std::unique_ptr<AttestationKey> makeAttestationKey() override { return qseal::makeAttestationKey(chip_); }
  std::unique_ptr<AttestationKey> restoreAttestationKey(std::span<const std::uint8_t> wrapped) override {
    return qseal::restoreAttestationKey(chip_, wrapped);
  }
  Endorsement endorsement(EkKind kind) override { return endorsementOf(*chip_, kind); }

 private:
  std::shared_ptr<Chip> chip_;
};

}  // namespace

std::unique_ptr<Attestor> makeTpmAttestor(std::shared_ptr<Chip> chip) {
  return std::make_unique<TpmAttestor>(std::move(chip));
}

}  // namespace qseal
