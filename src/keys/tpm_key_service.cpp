#include "keys/tpm_key_service.h"

#include <tss2/tss2_esys.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto.h"
#include "keys/tpm_attest.h"
#include "keys/tpm_chip.h"
#include "keys/tpm_key_file.h"
#include "keys/tpm_marshal.h"
#include "keys/tpm_rc.h"
#include "keys/tpm_tcti.h"
#include "keys/tpm_templates.h"

namespace qseal {
namespace {

// A key's wrapped form and the two halves it parses to. Shared, not copied:
// the halves are kilobytes, and a warm sign would otherwise copy them.
struct KeyParts {
  Bytes wrapped;
  TPM2B_PUBLIC pub;
  TPM2B_PRIVATE priv;
  // Built at the key's first sign and kept with it: parsing the point costs
  // more than checking a signature.
  mutable std::unique_ptr<const Es256Verifier> verifier;

  const Es256Verifier& verifierOf() const {
    if (!verifier) verifier = std::make_unique<const Es256Verifier>(pointOf(pub.publicArea));
    return *verifier;
  }
};

// Stays loaded after its last use, named by its wrapped form, until another
// key is loaded: a repeat sign of the same key sends one Sign.
class TpmKey final : public SigningKey {
 public:
  TpmKey(std::shared_ptr<Chip> chip, std::shared_ptr<const KeyParts> parts)
      : chip_(std::move(chip)), parts_(std::move(parts)) {}

  Bytes wrapped() const override { return parts_->wrapped; }
  PublicPoint publicPoint() const override { return pointOf(parts_->pub.publicArea); }

  // False when the TPM refuses these bytes for good. Throws KeyServiceError.
  bool load() {
    if (chip_->residentHandle(parts_->wrapped) != ESYS_TR_NONE) return true;
    return chip_->load(parts_->wrapped, parts_->pub, parts_->priv).has_value();
  }

  RawSignature sign(std::span<const std::uint8_t> message) override {
    const Digest digest = sha256(message);
    TPM2B_DIGEST in{};
    in.size = static_cast<UINT16>(digest.size());
    std::memcpy(in.buffer, digest.data(), digest.size());
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    TPMT_TK_HASHCHECK ticket{};
    ticket.tag = TPM2_ST_HASHCHECK;
    ticket.hierarchy = TPM2_RH_NULL;
    chip_->startOperation();
    // Every signature is checked against the key's public half before it
    // goes out. On a TPM without a resource manager another program may
    // flush our key and load its own object at the same handle: the TPM then
    // signs with a key that is not ours, or refuses our scheme for its key.
    // That handle is forgotten without a command (flushing it would flush
    // the other program's object), and the key loaded once more: after any
    // refusal but a passing warning or a broken link (a TPM reset reads as a
    // handle that holds nothing), and after a signature that does not verify.
    bool reloaded = false;
    for (;;) {
      if (!load()) throw KeyServiceError("TPM no longer loads this key");
      TPMT_SIGNATURE* raw = nullptr;
      TSS2_RC rc = Esys_Sign(chip_->esys(), chip_->residentHandle(parts_->wrapped), ESYS_TR_PASSWORD, ESYS_TR_NONE,
                             ESYS_TR_NONE, &in, &scheme, &ticket, &raw);
      EsysPtr<TPMT_SIGNATURE> sig(raw);
      if (chip_->pauseBeforeRetry(rc)) continue;
      if (rc != TSS2_RC_SUCCESS && !reloaded && !passes(rc) && !linkBroken(rc)) {
        chip_->forgetResident();
        reloaded = true;
        continue;
      }
      chip_->check(rc, "Sign");
      // A signature of another form (another curve's) is another key's.
      const std::optional<RawSignature> out = es256Of(*sig);
      if (out && parts_->verifierOf().verifies(digest, *out)) return *out;
      if (reloaded) throw KeyServiceError("TPM signature does not verify");
      chip_->forgetResident();
      reloaded = true;
    }
  }

 private:
  std::shared_ptr<Chip> chip_;
  std::shared_ptr<const KeyParts> parts_;
};

class TpmKeyService final : public KeyService {
 public:
  TpmKeyService(std::string tcti, std::string runtimeDir, std::string cacheHome, Files& files,
                std::chrono::milliseconds answerLimit)
      : chip_(std::make_shared<Chip>(std::move(tcti), std::move(runtimeDir), std::move(cacheHome), files,
                                     answerLimit)),
        attestor_(makeTpmAttestor(chip_)) {}

  Availability availability() override { return chip_->availability(); }
  void beginRequest() override { chip_->beginRequest(); }
  Attestor* attestor() override { return attestor_.get(); }
  void endRequest() override { chip_->endRequest(); }

  std::unique_ptr<SigningKey> makeKey(const AccessControl& access) override {
    if (!access.thisDeviceOnly || access.userPresence) throw KeyServiceError("access control not supported");
    const CreatedKey made = createChild(*chip_, keyTemplate());
    if (!isOurKey(made.pub.publicArea)) throw KeyServiceError("TPM made an unexpected key");
    Bytes wrapped = encodeTpmKeyFile({marshalPublic(made.pub), marshalPrivate(made.priv)});
    return std::make_unique<TpmKey>(chip_,
                                    std::make_shared<const KeyParts>(KeyParts{std::move(wrapped), made.pub, made.priv, nullptr}));
  }

  std::unique_ptr<SigningKey> restore(std::span<const std::uint8_t> wrapped) override {
    // The same bytes always parse the same way, so the last bytes that
    // parsed are not parsed again; whether the TPM still takes them is asked
    // as for any others.
    if (!parsed_ || !std::equal(wrapped.begin(), wrapped.end(), parsed_->wrapped.begin(), parsed_->wrapped.end())) {
      parsed_.reset();
      const std::optional<KeyHalves> halves = readKeyFile(wrapped, isOurKey);
      if (!halves) return nullptr;
      parsed_ = std::make_shared<const KeyParts>(
          KeyParts{Bytes(wrapped.begin(), wrapped.end()), halves->pub, halves->priv, nullptr});
    }
    auto key = std::make_unique<TpmKey>(chip_, parsed_);
    if (!key->load()) return nullptr;
    return key;
  }

 private:
  std::shared_ptr<Chip> chip_;
  std::unique_ptr<Attestor> attestor_;
  std::shared_ptr<const KeyParts> parsed_;
};

}  // namespace

CreatedKey createChild(Chip& chip, const TPM2B_PUBLIC& tmpl) {
  TPM2B_SENSITIVE_CREATE sensitive{};
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  chip.prepareCreate();
  chip.startOperation();
  bool underAnother = false, madeRoom = false;
  for (int attempt = 0;; ++attempt) {
    ESYS_TR parent = chip.parentForCreate();
    TPM2B_PRIVATE* priv = nullptr;
    TPM2B_PUBLIC* pub = nullptr;
    TPM2B_CREATION_DATA* data = nullptr;
    TPM2B_DIGEST* hash = nullptr;
    TPMT_TK_CREATION* ticket = nullptr;
    TSS2_RC rc = chip.withObjectSlot([&] {
      return Esys_Create(chip.esys(), parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &tmpl,
                         &outside, &pcrs, &priv, &pub, &data, &hash, &ticket);
    });
    EsysPtr<TPM2B_PRIVATE> p1(priv);
    EsysPtr<TPM2B_PUBLIC> p2(pub);
    EsysPtr<TPM2B_CREATION_DATA> p3(data);
    EsysPtr<TPM2B_DIGEST> p4(hash);
    EsysPtr<TPMT_TK_CREATION> p5(ticket);
    if (handleGone(rc) && attempt == 0) {
      // The TPM was reset under us, or the handle holds another program's
      // object of another kind: our primary comes back, beside that object.
      chip.discardParent();
      chip.unloadResident();
      continue;
    }
    if (chip.pauseBeforeRetry(rc)) continue;
    // On a bare TPM of three object slots, the parent, a held attestation
    // key and the resident key leave none for a Create ("attest" making a
    // site's computer key again): both give up their slots once, and each
    // loads again where it is used.
    if (outOfObjectSlots(rc) && !madeRoom && chip.holdsObjects()) {
      chip.release();
      chip.unloadResident();
      madeRoom = true;
      continue;
    }
    // A persistent key of our primary's name whose authValue we do not
    // know: our own primary serves instead.
    if (authFailed(rc) && chip.passOverParent()) continue;
    chip.check(rc, "Create");
    // On a TPM without a resource manager another program may have flushed
    // our parent and loaded its own object at that handle: a key made
    // under it dies with it. The TPM names the parent it used (no command
    // more, and no session whose refusal would count toward lockout under
    // a foreign object); the key is let go of, the handle forgotten without
    // a command, and the key made again under our primary, beside that
    // object: the resident key gives up its slot (swtpm has three).
    const TPM2B_NAME& madeUnder = data->creationData.parentName;
    if (Bytes(madeUnder.name, madeUnder.name + madeUnder.size) != chip.parentName()) {
      if (underAnother) throw KeyServiceError("TPM made the key under another parent");
      underAnother = true;
      chip.discardParent();
      chip.unloadResident();
      continue;
    }
    return CreatedKey{*pub, *priv};
  }
}

std::string tctiFromEnvironment() {
  const char* value = std::getenv("QUORVEL_SEAL_TCTI");
  if (value != nullptr && value[0] != '\0') return value;
  return "device:/dev/tpmrm0";
}

std::chrono::milliseconds answerLimitFromEnvironment(std::chrono::milliseconds bound) {
  const char* value = std::getenv("QUORVEL_SEAL_TPM_WAIT_MS");
  if (value == nullptr || *value == '\0') return bound;
  char* end = nullptr;
  errno = 0;
  const long long ms = std::strtoll(value, &end, 10);
  if (errno != 0 || *end != '\0' || ms <= 0 || ms >= bound.count()) return bound;
  return std::chrono::milliseconds(ms);
}

static_assert(kTpmAnswerLimit == std::chrono::seconds(60), "makeTpmKeyService's default");

std::string runtimeDirFromEnvironment() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return "";
  return value;
}

std::string cacheHomeFromEnvironment() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return cache;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache";
  return "";
}

namespace {

std::string hexDigestOf(const std::string& text) {
  const Digest digest = sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

namespace {
std::string hostFolderIn(const std::string& dir) { return dir.empty() ? "" : dir + "/quorvel-seal"; }
}  // namespace

std::string runtimeFolder(const std::string& runtimeDir) { return hostFolderIn(runtimeDir); }

std::string cacheFolder(const std::string& cacheHome) { return hostFolderIn(cacheHome); }

std::string parentCachePath(const std::string& runtimeDir, const std::string& tcti) {
  if (runtimeDir.empty()) return "";
  return runtimeFolder(runtimeDir) + "/parent-" + hexDigestOf(tcti) + ".ctx";
}

std::string parentContextPath(const std::string& runtimeDir, const std::string& cacheHome, const std::string& tcti) {
  if (!runtimeDir.empty()) return parentCachePath(runtimeDir, tcti);
  if (cacheHome.empty()) return "";
  return cacheFolder(cacheHome) + "/parent-" + hexDigestOf(tcti) + ".ctx";
}

std::string parentPublicPath(const std::string& cacheHome, const std::string& tcti) {
  if (cacheHome.empty()) return "";
  return cacheFolder(cacheHome) + "/parent-" + hexDigestOf(tcti) + ".public";
}

std::shared_ptr<KeyService> makeTpmKeyService(std::string tcti, std::string runtimeDir, std::string cacheHome,
                                              Files& files, std::chrono::milliseconds answerLimit) {
  return std::make_shared<TpmKeyService>(std::move(tcti), std::move(runtimeDir), std::move(cacheHome), files,
                                         answerLimit);
}

std::shared_ptr<KeyService> makeTpmKeyService(std::string tcti, std::string runtimeDir, Files& files) {
  return makeTpmKeyService(std::move(tcti), std::move(runtimeDir), "", files);
}

std::shared_ptr<KeyService> makeTpmKeyService(std::string tcti) {
  return makeTpmKeyService(std::move(tcti), runtimeDirFromEnvironment(), cacheHomeFromEnvironment(), systemFiles(),
                           answerLimitFromEnvironment());
}

}  // namespace qseal
