#include "keys/tpm_chip.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include "keys/key_service.h"
#include "keys/tpm_context_file.h"
#include "keys/tpm_key_service.h"
#include "keys/tpm_rc.h"
#include "keys/tpm_templates.h"

namespace qseal {
namespace {

template <typename T>
struct EsysFree {
  void operator()(T* p) const { Esys_Free(p); }
};
template <typename T>
using EsysPtr = std::unique_ptr<T, EsysFree<T>>;

// A saved context is a few kilobytes at most; anything larger is not one.
constexpr std::size_t kMaxContextFile = 8192;

// The device node or socket path a configuration names, for the two forms
// that name nothing else; empty for every other form.
std::string localEndpoint(const std::string& tcti) {
  std::string path;
  if (tcti.starts_with("device:")) path = tcti.substr(7);
  else if (tcti.starts_with("swtpm:path=")) path = tcti.substr(11);
  return path.find(',') == std::string::npos ? path : std::string();
}

}  // namespace

Chip::Chip(std::string tcti, std::string runtimeDir, Files& files)
    : tcti_(std::move(tcti)), runtimeDir_(std::move(runtimeDir)), endpoint_(localEndpoint(tcti_)), files_(files) {
  // tpm2-tss writes ERROR lines (and more, as TSS2_LOG asks) to stderr,
  // and the host must write nothing there. Each TSS module reads the
  // variable once, at its first line, whichever call that is: so before
  // any TSS call at all, parsing included.
  setenv("TSS2_LOG", "all+none", 1);
}

Chip::~Chip() {
  if (esys_ != nullptr && parent_ != ESYS_TR_NONE) Esys_FlushContext(esys_, parent_);
  drop();
}

ESYS_CONTEXT* Chip::esys() {
  if (esys_ != nullptr) return esys_;
  if (endpointMissing()) throw KeyServiceError("no TPM at " + endpoint_);
  TSS2_RC rc = openTcti();
  if (rc != TSS2_RC_SUCCESS) {
    tcti_ctx_ = nullptr;
    tpmFault("open", rc);
  }
  rc = Esys_Initialize(&esys_, tcti_ctx_, nullptr);
  if (rc != TSS2_RC_SUCCESS) {
    esys_ = nullptr;
    Tss2_TctiLdr_Finalize(&tcti_ctx_);
    tpmFault("open", rc);
  }
  return esys_;
}

void Chip::check(TSS2_RC rc, const char* what) {
  if (rc == TSS2_RC_SUCCESS) return;
  if (linkBroken(rc)) drop();
  tpmFault(what, rc);
}

// Forgets the context and everything loaded through it, sending nothing:
// the TPM behind it may be gone.
void Chip::drop() {
  if (esys_ != nullptr) Esys_Finalize(&esys_);
  if (tcti_ctx_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_ctx_);
  esys_ = nullptr;
  tcti_ctx_ = nullptr;
  parent_ = ESYS_TR_NONE;
  resident_ = nullptr;
  residentHandle_ = ESYS_TR_NONE;
}

bool Chip::answers() {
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

ESYS_TR Chip::parent() {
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

void Chip::forgetParent() {
  if (esys_ != nullptr && parent_ != ESYS_TR_NONE) Esys_TR_Close(esys_, &parent_);
  parent_ = ESYS_TR_NONE;
}

// After the TPM refused a key under our parent handle: true when that handle
// no longer holds our parent (the TPM was reset, or the handle was reused).
bool Chip::parentLost() {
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

ESYS_TR Chip::residentHandle(const void* owner) const {
  return owner != nullptr && resident_ == owner ? residentHandle_ : ESYS_TR_NONE;
}

std::optional<ESYS_TR> Chip::load(const void* owner, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
  unload(resident_);
  for (int attempt = 0;; ++attempt) {
    ESYS_TR under = parent();
    ESYS_TR handle = ESYS_TR_NONE;
    TSS2_RC rc = Esys_Load(esys_, under, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub, &handle);
    if (rc == TSS2_RC_SUCCESS) {
      resident_ = owner;
      residentHandle_ = handle;
      return handle;
    }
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

void Chip::unload(const void* owner) {
  if (owner == nullptr || resident_ != owner) return;
  const ESYS_TR handle = residentHandle_;
  resident_ = nullptr;
  residentHandle_ = ESYS_TR_NONE;
  if (esys_ != nullptr && linkBroken(Esys_FlushContext(esys_, handle))) drop();
}

void Chip::forgetResident(const void* owner) {
  if (owner == nullptr || resident_ != owner) return;
  resident_ = nullptr;
  residentHandle_ = ESYS_TR_NONE;
}

// Without a TPM every "hello" opens the TCTI again. The loader would look
// for the short name on the library path and map and unmap the TCTI's
// library each time: keep the library mapped for the life of the process
// and name it to the loader directly. Any other form of configuration goes
// to the loader as it is.
TSS2_RC Chip::openTcti() {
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

// On a machine without a TPM every "hello" asks again: a missing device
// node or socket answers that with one stat, without loading the TCTI.
bool Chip::endpointMissing() const {
  struct stat st;
  return !endpoint_.empty() && stat(endpoint_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Named only when a parent is needed: the digest wakes OpenSSL, which
// costs a "hello" more than the TPM does.
const std::string& Chip::cachePath() {
  if (cachePath_.empty() && !runtimeDir_.empty()) cachePath_ = parentCachePath(runtimeDir_, tcti_);
  return cachePath_;
}

bool Chip::loadCachedParent(ESYS_CONTEXT* e) {
  if (cachePath().empty()) return false;
  std::string text;
  try {
    text = files_.readFile(cachePath_, kKeyFileLimit);
  } catch (const std::system_error&) {
    return false;  // no cache, or none that can be read: make the parent
  }
  if (text.size() > kMaxContextFile) return false;
  auto context = decodeContextFile(Bytes(text.begin(), text.end()));
  if (!context) return false;
  ESYS_TR handle = ESYS_TR_NONE;
  TSS2_RC rc = Esys_ContextLoad(e, &*context, &handle);
  // A context from before the last TPM reset, or from another TPM, does not
  // load: make the parent afresh. Only a broken link is a failure here.
  if (tctiFailed(rc)) check(rc, "ContextLoad");
  if (rc != TSS2_RC_SUCCESS) return false;
  parent_ = handle;
  return true;
}

void Chip::saveParent(ESYS_CONTEXT* e) {
  if (cachePath().empty()) return;
  TPMS_CONTEXT* raw = nullptr;
  TSS2_RC rc = Esys_ContextSave(e, parent_, &raw);
  EsysPtr<TPMS_CONTEXT> context(raw);
  check(rc, "ContextSave");
  const Bytes bytes = encodeContextFile(*context);
  try {
    files_.writeAtomic(cachePath_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                       0600);
  } catch (const std::system_error&) {
    // A cache that cannot be written is simply not kept.
  }
}

}  // namespace qseal
