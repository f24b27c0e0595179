#include "keys/tpm_key_service.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "keys/crypto.h"
#include "keys/tpm_key_file.h"

namespace qseal {
namespace {

template <typename T>
struct EsysFree {
  void operator()(T* p) const { Esys_Free(p); }
};
template <typename T>
using EsysPtr = std::unique_ptr<T, EsysFree<T>>;

[[noreturn]] void fault(const char* what, TSS2_RC rc) {
  char text[96];
  std::snprintf(text, sizeof text, "TPM %s failed: 0x%08x", what, static_cast<unsigned>(rc));
  throw KeyServiceError(text);
}

TSS2_RC layerOf(TSS2_RC rc) { return rc & TSS2_RC_LAYER_MASK; }

bool formatOne(TSS2_RC rc) { return rc != 0 && layerOf(rc) == TSS2_TPM_RC_LAYER && (rc & TPM2_RC_FMT1) != 0; }

// A format-one code about handle 1..7 rather than a parameter or a session.
bool aboutHandle(TSS2_RC rc) {
  if (!formatOne(rc) || (rc & TPM2_RC_P) != 0) return false;
  const TSS2_RC n = (rc & TPM2_RC_N_MASK) >> 8;
  return n >= 1 && n <= 7;
}

// The command named a handle that holds nothing (a warning) or the wrong kind
// of object: after a TPM reset every transient handle we hold reads so.
bool handleGone(TSS2_RC rc) {
  return aboutHandle(rc) || (rc >= TPM2_RC_REFERENCE_H0 && rc <= TPM2_RC_REFERENCE_H6);
}

// Codes that come from the TPM itself (or a resource manager speaking for it)
// leave the link intact; everything else means the TCTI or ESAPI state can no
// longer be trusted.
bool linkBroken(TSS2_RC rc) {
  return rc != 0 && layerOf(rc) != TSS2_TPM_RC_LAYER && layerOf(rc) != TSS2_RESMGR_TPM_RC_LAYER;
}

constexpr TPMA_OBJECT kParentAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                          TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                                          TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
// noDA: a key under dictionary-attack protection would be locked out by
// anyone's wrong passwords anywhere on the TPM.
constexpr TPMA_OBJECT kKeyAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                                       TPMA_OBJECT_NODA | TPMA_OBJECT_SIGN_ENCRYPT;

// The ECC storage primary of the Linux TPM ecosystem (TCG template H-2 with
// empty unique): deterministic, so every tool that makes it gets the same key.
TPM2B_PUBLIC parentTemplate() {
  TPM2B_PUBLIC t{};
  t.publicArea.type = TPM2_ALG_ECC;
  t.publicArea.nameAlg = TPM2_ALG_SHA256;
  t.publicArea.objectAttributes = kParentAttributes;
  auto& ecc = t.publicArea.parameters.eccDetail;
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

// Only keys made from our own template are ours to use: that is what makes
// them bound to this TPM, password-free and fit for ES256.
bool isOurKey(const TPMT_PUBLIC& p) {
  const auto& ecc = p.parameters.eccDetail;
  return p.type == TPM2_ALG_ECC && p.nameAlg == TPM2_ALG_SHA256 && p.objectAttributes == kKeyAttributes &&
         p.authPolicy.size == 0 && ecc.symmetric.algorithm == TPM2_ALG_NULL && ecc.scheme.scheme == TPM2_ALG_ECDSA &&
         ecc.scheme.details.ecdsa.hashAlg == TPM2_ALG_SHA256 && ecc.curveID == TPM2_ECC_NIST_P256 &&
         ecc.kdf.scheme == TPM2_ALG_NULL && p.unique.ecc.x.size >= 1 && p.unique.ecc.x.size <= 32 &&
         p.unique.ecc.y.size >= 1 && p.unique.ecc.y.size <= 32;
}

// The TPM may drop leading zero bytes of a coordinate.
bool padInto(const std::uint8_t* value, std::size_t size, std::uint8_t* out32) {
  if (size > 32) return false;
  std::memset(out32, 0, 32 - size);
  std::memcpy(out32 + 32 - size, value, size);
  return true;
}

PublicPoint pointOf(const TPMT_PUBLIC& p) {
  PublicPoint out{};
  out[0] = 0x04;
  padInto(p.unique.ecc.x.buffer, p.unique.ecc.x.size, out.data() + 1);
  padInto(p.unique.ecc.y.buffer, p.unique.ecc.y.size, out.data() + 33);
  return out;
}

template <typename T, TSS2_RC (*Marshal)(const T*, std::uint8_t*, std::size_t, std::size_t*)>
Bytes marshal(const T& value) {
  Bytes out(sizeof(T) + 16);
  std::size_t used = 0;
  if (Marshal(&value, out.data(), out.size(), &used) != TSS2_RC_SUCCESS) throw KeyServiceError("TPM marshalling");
  out.resize(used);
  return out;
}

// Strict: the bytes must be exactly the canonical marshalling of a value.
template <typename T, TSS2_RC (*Unmarshal)(const std::uint8_t*, std::size_t, std::size_t*, T*),
          TSS2_RC (*Marshal)(const T*, std::uint8_t*, std::size_t, std::size_t*)>
std::optional<T> unmarshalExactly(const Bytes& bytes) {
  T value{};
  std::size_t used = 0;
  if (Unmarshal(bytes.data(), bytes.size(), &used, &value) != TSS2_RC_SUCCESS || used != bytes.size())
    return std::nullopt;
  try {
    if (marshal<T, Marshal>(value) != bytes) return std::nullopt;
  } catch (const KeyServiceError&) {
    return std::nullopt;
  }
  return value;
}

// The saved parent context, in the file format of tpm2-tools (magic, version,
// hierarchy, saved handle, sequence, TPM2B context blob; all big-endian), so
// that tpm2_readpublic -c can read it.
constexpr std::uint32_t kContextMagic = 0xBADCC0DE, kContextVersion = 1;

void putBig(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t getBig(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

Bytes encodeContext(const TPMS_CONTEXT& c) {
  Bytes out;
  putBig(out, kContextMagic, 4);
  putBig(out, kContextVersion, 4);
  putBig(out, c.hierarchy, 4);
  putBig(out, c.savedHandle, 4);
  putBig(out, c.sequence, 8);
  putBig(out, c.contextBlob.size, 2);
  out.insert(out.end(), c.contextBlob.buffer, c.contextBlob.buffer + c.contextBlob.size);
  return out;
}

std::optional<TPMS_CONTEXT> decodeContext(const Bytes& in) {
  constexpr std::size_t kHeader = 4 + 4 + 4 + 4 + 8 + 2;
  if (in.size() < kHeader || getBig(in.data(), 4) != kContextMagic || getBig(in.data() + 4, 4) != kContextVersion)
    return std::nullopt;
  TPMS_CONTEXT c{};
  c.hierarchy = static_cast<TPMI_RH_HIERARCHY>(getBig(in.data() + 8, 4));
  c.savedHandle = static_cast<TPMI_DH_SAVED>(getBig(in.data() + 12, 4));
  c.sequence = getBig(in.data() + 16, 8);
  const std::size_t blob = getBig(in.data() + 24, 2);
  if (blob > sizeof c.contextBlob.buffer || in.size() - kHeader != blob) return std::nullopt;
  c.contextBlob.size = static_cast<UINT16>(blob);
  std::memcpy(c.contextBlob.buffer, in.data() + kHeader, blob);
  return c;
}

std::optional<Bytes> readSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  Bytes out;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= 8192) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t got = read(fd, out.data() + done, out.size() - done);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    if (done != out.size()) out.clear();
  }
  close(fd);
  if (out.empty()) return std::nullopt;
  return out;
}

// Whole or not at all: a temporary made 0600 from the start, renamed into
// place. A cache that cannot be written is simply not kept.
void writeFileAtomically(const std::string& path, const Bytes& bytes) {
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
  const bool ok = done == bytes.size() && fchmod(fd, 0600) == 0;
  if (close(fd) != 0 || !ok || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

class TpmKey;

// One TPM reached through one TCTI configuration: the ESAPI context, the
// parent key, and the one key object kept loaded, shared by the service and
// its keys. swtpm has three object slots and no resource manager, so at most
// the parent and one key are ever loaded.
class Chip {
 public:
  Chip(std::string tcti, std::string runtimeDir)
      : tcti_(std::move(tcti)), runtimeDir_(std::move(runtimeDir)), endpoint_(localEndpoint(tcti_)) {
    // tpm2-tss writes ERROR lines (and more, as TSS2_LOG asks) to stderr,
    // and the host must write nothing there. Each TSS module reads the
    // variable once, at its first line, whichever call that is: so before
    // any TSS call at all, parsing included.
    setenv("TSS2_LOG", "all+none", 1);
  }

  ~Chip() {
    if (esys_ != nullptr && parent_ != ESYS_TR_NONE) Esys_FlushContext(esys_, parent_);
    drop();
  }

  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // The open context. Throws KeyServiceError when the TCTI does not open.
  ESYS_CONTEXT* esys() {
    if (esys_ != nullptr) return esys_;
    if (endpointMissing()) throw KeyServiceError("no TPM at " + endpoint_);
    TSS2_RC rc = openTcti();
    if (rc != TSS2_RC_SUCCESS) {
      tcti_ctx_ = nullptr;
      fault("open", rc);
    }
    rc = Esys_Initialize(&esys_, tcti_ctx_, nullptr);
    if (rc != TSS2_RC_SUCCESS) {
      esys_ = nullptr;
      Tss2_TctiLdr_Finalize(&tcti_ctx_);
      fault("open", rc);
    }
    ++generation_;
    return esys_;
  }

  // Returns on success. Otherwise forgets a context that can no longer be
  // trusted, so that the next call rebuilds it, and throws KeyServiceError.
  void check(TSS2_RC rc, const char* what) {
    if (rc == TSS2_RC_SUCCESS) return;
    if (linkBroken(rc)) drop();
    fault(what, rc);
  }

  // Forgets the context and everything loaded through it, sending nothing:
  // the TPM behind it may be gone.
  void drop() {
    if (esys_ != nullptr) Esys_Finalize(&esys_);
    if (tcti_ctx_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_ctx_);
    esys_ = nullptr;
    tcti_ctx_ = nullptr;
    parent_ = ESYS_TR_NONE;
    resident_ = nullptr;
    ++generation_;
  }

  // Cheap: one GetRandom, which a TPM in failure mode refuses.
  bool answers() {
    if (esys_ == nullptr && endpointMissing()) return false;
    try {
      ESYS_CONTEXT* e = esys();
      TPM2B_DIGEST* raw = nullptr;
      TSS2_RC rc = Esys_GetRandom(e, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 1, &raw);
      EsysPtr<TPM2B_DIGEST> random(raw);
      if (linkBroken(rc)) drop();
      return rc == TSS2_RC_SUCCESS;
    } catch (const KeyServiceError&) {
      return false;
    }
  }

  // The parent, made or restored at most once per context. Throws KeyServiceError.
  ESYS_TR parent() {
    ESYS_CONTEXT* e = esys();
    if (parent_ != ESYS_TR_NONE) return parent_;
    if (loadCachedParent(e)) return parent_;
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC tmpl = parentTemplate();
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    ESYS_TR handle = ESYS_TR_NONE;
    TPM2B_PUBLIC* pub = nullptr;
    TPM2B_CREATION_DATA* data = nullptr;
    TPM2B_DIGEST* hash = nullptr;
    TPMT_TK_CREATION* ticket = nullptr;
    TSS2_RC rc = Esys_CreatePrimary(e, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                                    &tmpl, &outside, &pcrs, &handle, &pub, &data, &hash, &ticket);
    EsysPtr<TPM2B_PUBLIC> p1(pub);
    EsysPtr<TPM2B_CREATION_DATA> p2(data);
    EsysPtr<TPM2B_DIGEST> p3(hash);
    EsysPtr<TPMT_TK_CREATION> p4(ticket);
    check(rc, "CreatePrimary");
    parent_ = handle;
    saveParent(e);
    return parent_;
  }

  // Forgets the parent without a command: its handle no longer names it.
  void forgetParent() {
    if (esys_ != nullptr && parent_ != ESYS_TR_NONE) Esys_TR_Close(esys_, &parent_);
    parent_ = ESYS_TR_NONE;
  }

  // After the TPM refused a key under our parent handle: true when that handle
  // no longer holds our parent (the TPM was reset, or the handle was reused).
  bool parentLost() {
    TPM2B_NAME* expected = nullptr;
    if (Esys_TR_GetName(esys_, parent_, &expected) != TSS2_RC_SUCCESS) return true;
    EsysPtr<TPM2B_NAME> want(expected);
    TPM2B_PUBLIC* pub = nullptr;
    TPM2B_NAME *name = nullptr, *qualified = nullptr;
    TSS2_RC read = Esys_ReadPublic(esys_, parent_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &pub, &name, &qualified);
    EsysPtr<TPM2B_PUBLIC> p1(pub);
    EsysPtr<TPM2B_NAME> p2(name), p3(qualified);
    if (linkBroken(read)) check(read, "ReadPublic");
    return read != TSS2_RC_SUCCESS || name->size != want->size || std::memcmp(name->name, want->name, name->size) != 0;
  }

  // Loads a key under the parent, first unloading the resident key. Nothing
  // when the TPM refuses these bytes for good; throws KeyServiceError when it
  // failed just now.
  std::optional<ESYS_TR> load(const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv);

  void unload(TpmKey* key);
  void setResident(TpmKey* key) { resident_ = key; }
  TpmKey* resident() const { return resident_; }
  std::uint64_t generation() const { return generation_; }

 private:
  // Without a TPM every "hello" opens the TCTI again. The loader would look
  // for the short name on the library path and map and unmap the TCTI's
  // library each time: keep the library mapped for the life of the process
  // and name it to the loader directly. Any other form of configuration goes
  // to the loader as it is.
  TSS2_RC openTcti() {
    const std::size_t colon = tcti_.find(':');
    const std::string name = tcti_.substr(0, colon);
    const bool shortName = !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (shortName && library_.empty()) {
      const std::string file = "libtss2-tcti-" + name + ".so.0";
      if (dlopen(file.c_str(), RTLD_NOW | RTLD_NODELETE) != nullptr) library_ = file;
    }
    if (!shortName || library_.empty()) return Tss2_TctiLdr_Initialize(tcti_.c_str(), &tcti_ctx_);
    const std::string conf = colon == std::string::npos ? "" : tcti_.substr(colon + 1);
    return Tss2_TctiLdr_Initialize_Ex(library_.c_str(), colon == std::string::npos ? nullptr : conf.c_str(),
                                      &tcti_ctx_);
  }

  // The device node or socket path a configuration names, for the two forms
  // that name nothing else; empty for every other form.
  static std::string localEndpoint(const std::string& tcti) {
    std::string path;
    if (tcti.starts_with("device:")) path = tcti.substr(7);
    else if (tcti.starts_with("swtpm:path=")) path = tcti.substr(11);
    return path.find(',') == std::string::npos ? path : std::string();
  }

  // On a machine without a TPM every "hello" asks again: a missing device
  // node or socket answers that with one stat, without loading the TCTI.
  bool endpointMissing() const {
    struct stat st;
    return !endpoint_.empty() && stat(endpoint_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  }

  // Named only when a parent is needed: the digest wakes OpenSSL, which
  // costs a "hello" more than the TPM does.
  const std::string& cachePath() {
    if (cachePath_.empty() && !runtimeDir_.empty()) cachePath_ = parentCachePath(runtimeDir_, tcti_);
    return cachePath_;
  }

  bool loadCachedParent(ESYS_CONTEXT* e) {
    if (cachePath().empty()) return false;
    auto bytes = readSmallFile(cachePath_);
    if (!bytes) return false;
    auto context = decodeContext(*bytes);
    if (!context) return false;
    ESYS_TR handle = ESYS_TR_NONE;
    TSS2_RC rc = Esys_ContextLoad(e, &*context, &handle);
    // A context from before the last TPM reset, or from another TPM, does not
    // load: make the parent afresh. Only a broken link is a failure here.
    if (layerOf(rc) == TSS2_TCTI_RC_LAYER) check(rc, "ContextLoad");
    if (rc != TSS2_RC_SUCCESS) return false;
    parent_ = handle;
    return true;
  }

  void saveParent(ESYS_CONTEXT* e) {
    if (cachePath().empty()) return;
    TPMS_CONTEXT* raw = nullptr;
    TSS2_RC rc = Esys_ContextSave(e, parent_, &raw);
    EsysPtr<TPMS_CONTEXT> context(raw);
    check(rc, "ContextSave");
    writeFileAtomically(cachePath_, encodeContext(*context));
  }

  std::string tcti_;
  std::string library_;  // the TCTI's library, once mapped for good
  std::string runtimeDir_;
  std::string endpoint_;  // a local path that must exist for the TPM to be there
  std::string cachePath_;
  TSS2_TCTI_CONTEXT* tcti_ctx_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  ESYS_TR parent_ = ESYS_TR_NONE;
  TpmKey* resident_ = nullptr;
  std::uint64_t generation_ = 0;
};

class TpmKey final : public SigningKey {
 public:
  TpmKey(std::shared_ptr<Chip> chip, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv, Bytes wrapped)
      : chip_(std::move(chip)), pub_(pub), priv_(priv), wrapped_(std::move(wrapped)) {}

  ~TpmKey() override { chip_->unload(this); }

  Bytes wrapped() const override { return wrapped_; }
  PublicPoint publicPoint() const override { return pointOf(pub_.publicArea); }

  // False when the TPM refuses these bytes for good. Throws KeyServiceError.
  bool load() {
    if (loaded()) return true;
    auto handle = chip_->load(pub_, priv_);
    if (!handle) return false;
    handle_ = *handle;
    generation_ = chip_->generation();
    chip_->setResident(this);
    return true;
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
    for (int attempt = 0;; ++attempt) {
      if (!load()) throw KeyServiceError("TPM no longer loads this key");
      TPMT_SIGNATURE* raw = nullptr;
      TSS2_RC rc = Esys_Sign(chip_->esys(), handle_, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &in, &scheme,
                             &ticket, &raw);
      EsysPtr<TPMT_SIGNATURE> sig(raw);
      if (handleGone(rc) && attempt == 0) {
        // The TPM was reset since the key was loaded: load it again.
        handle_ = ESYS_TR_NONE;
        chip_->unload(this);
        continue;
      }
      chip_->check(rc, "Sign");
      const auto& ecdsa = sig->signature.ecdsa;
      RawSignature out{};
      if (sig->sigAlg != TPM2_ALG_ECDSA || ecdsa.signatureR.size == 0 || ecdsa.signatureS.size == 0 ||
          !padInto(ecdsa.signatureR.buffer, ecdsa.signatureR.size, out.data()) ||
          !padInto(ecdsa.signatureS.buffer, ecdsa.signatureS.size, out.data() + 32))
        throw KeyServiceError("TPM signature form");
      return out;
    }
  }

  bool loaded() const {
    return handle_ != ESYS_TR_NONE && generation_ == chip_->generation() && chip_->resident() == this;
  }
  ESYS_TR handle() const { return handle_; }
  void forgetHandle() { handle_ = ESYS_TR_NONE; }

 private:
  std::shared_ptr<Chip> chip_;
  TPM2B_PUBLIC pub_;
  TPM2B_PRIVATE priv_;
  Bytes wrapped_;
  ESYS_TR handle_ = ESYS_TR_NONE;
  std::uint64_t generation_ = 0;
};

void Chip::unload(TpmKey* key) {
  if (resident_ != key || key == nullptr) return;
  const bool flush = esys_ != nullptr && key->loaded();
  resident_ = nullptr;
  const ESYS_TR handle = key->handle();
  key->forgetHandle();
  if (flush && linkBroken(Esys_FlushContext(esys_, handle))) drop();
}

std::optional<ESYS_TR> Chip::load(const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
  unload(resident_);
  for (int attempt = 0;; ++attempt) {
    ESYS_TR under = parent();
    ESYS_TR handle = ESYS_TR_NONE;
    TSS2_RC rc = Esys_Load(esys_, under, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub, &handle);
    if (rc == TSS2_RC_SUCCESS) return handle;
    if (attempt == 0 && (handleGone(rc) || (formatOne(rc) && parentLost()))) {
      forgetParent();
      continue;
    }
    // Format one: the TPM found fault with what it was given (integrity,
    // hash, value, size of the key), which no later attempt will change.
    if (formatOne(rc) && !aboutHandle(rc)) return std::nullopt;
    check(rc, "Load");
  }
}

class TpmKeyService final : public KeyService {
 public:
  TpmKeyService(std::string tcti, std::string runtimeDir)
      : chip_(std::make_shared<Chip>(std::move(tcti), std::move(runtimeDir))) {}

  bool available() override { return chip_->answers(); }

  std::unique_ptr<SigningKey> makeKey(const AccessControl& access) override {
    if (!access.thisDeviceOnly || access.userPresence) throw KeyServiceError("access control not supported");
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC tmpl = keyTemplate();
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    for (int attempt = 0;; ++attempt) {
      ESYS_TR parent = chip_->parent();
      TPM2B_PRIVATE* priv = nullptr;
      TPM2B_PUBLIC* pub = nullptr;
      TPM2B_CREATION_DATA* data = nullptr;
      TPM2B_DIGEST* hash = nullptr;
      TPMT_TK_CREATION* ticket = nullptr;
      TSS2_RC rc = Esys_Create(chip_->esys(), parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                               &tmpl, &outside, &pcrs, &priv, &pub, &data, &hash, &ticket);
      EsysPtr<TPM2B_PRIVATE> p1(priv);
      EsysPtr<TPM2B_PUBLIC> p2(pub);
      EsysPtr<TPM2B_CREATION_DATA> p3(data);
      EsysPtr<TPM2B_DIGEST> p4(hash);
      EsysPtr<TPMT_TK_CREATION> p5(ticket);
      if (handleGone(rc) && attempt == 0) {
        chip_->forgetParent();  // the TPM was reset under us
        continue;
      }
      chip_->check(rc, "Create");
      if (!isOurKey(pub->publicArea)) throw KeyServiceError("TPM made an unexpected key");
      Bytes wrapped = encodeTpmKeyFile({marshal<TPM2B_PUBLIC, Tss2_MU_TPM2B_PUBLIC_Marshal>(*pub),
                                        marshal<TPM2B_PRIVATE, Tss2_MU_TPM2B_PRIVATE_Marshal>(*priv)});
      return std::make_unique<TpmKey>(chip_, *pub, *priv, std::move(wrapped));
    }
  }

  std::unique_ptr<SigningKey> restore(std::span<const std::uint8_t> wrapped) override {
    auto file = parseTpmKeyFile(wrapped);
    if (!file) return nullptr;
    auto pub = unmarshalExactly<TPM2B_PUBLIC, Tss2_MU_TPM2B_PUBLIC_Unmarshal, Tss2_MU_TPM2B_PUBLIC_Marshal>(
        file->publicArea);
    auto priv = unmarshalExactly<TPM2B_PRIVATE, Tss2_MU_TPM2B_PRIVATE_Unmarshal, Tss2_MU_TPM2B_PRIVATE_Marshal>(
        file->privateArea);
    if (!pub || !priv || priv->size == 0 || !isOurKey(pub->publicArea)) return nullptr;
    auto key = std::make_unique<TpmKey>(chip_, *pub, *priv, Bytes(wrapped.begin(), wrapped.end()));
    if (!key->load()) return nullptr;
    return key;
  }

 private:
  std::shared_ptr<Chip> chip_;
};

}  // namespace

std::string tctiFromEnvironment() {
  const char* value = std::getenv("QUORVEL_SEAL_TCTI");
  if (value != nullptr && value[0] != '\0') return value;
  return "device:/dev/tpmrm0";
}

std::string runtimeDirFromEnvironment() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return "";
  return value;
}

std::string parentCachePath(const std::string& runtimeDir, const std::string& tcti) {
  if (runtimeDir.empty()) return "";
  const Digest digest = sha256({reinterpret_cast<const std::uint8_t*>(tcti.data()), tcti.size()});
  static const char kHex[] = "0123456789abcdef";
  std::string name = runtimeDir + "/quorvel-seal-parent-";
  for (std::uint8_t b : digest) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name + ".ctx";
}

std::shared_ptr<KeyService> makeTpmKeyService(std::string tcti, std::string runtimeDir) {
  return std::make_shared<TpmKeyService>(std::move(tcti), std::move(runtimeDir));
}

std::shared_ptr<KeyService> makeTpmKeyService(std::string tcti) {
  return makeTpmKeyService(std::move(tcti), runtimeDirFromEnvironment());
}

}  // namespace qseal
