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

// The device node or socket path a configuration names, for the two forms
// that name nothing else; empty for every other form.
std::string localEndpoint(const std::string& tcti) {
  std::string path;
  if (tcti.starts_with("device:")) path = tcti.substr(7);
  else if (tcti.starts_with("swtpm:path=")) path = tcti.substr(11);
  return path.find(',') == std::string::npos ? path : std::string();
}

}  // namespace

bool behindResourceManager(const std::string& tcti) {
  std::string rest = tcti;
  while (rest.starts_with("pcap:")) rest = rest.substr(5);
  const std::size_t colon = rest.find(':');
  const std::string name = rest.substr(0, colon);
  const std::string conf = colon == std::string::npos ? "" : rest.substr(colon + 1);
  if (name == "swtpm" || name == "mssim" || name == "libtpms") return false;
  if (name == "device") {
    // The device TCTI's own default is /dev/tpm0.
    const std::string node = conf.substr(conf.find_last_of('/') + 1);
    return !conf.empty() && !(node.starts_with("tpm") && !node.starts_with("tpmrm"));
  }
  return true;
}

Chip::Chip(std::string tcti, std::string runtimeDir, std::string cacheHome, Files& files)
    : tcti_(std::move(tcti)),
      runtimeDir_(std::move(runtimeDir)),
      cacheHome_(std::move(cacheHome)),
      endpoint_(localEndpoint(tcti_)),
      files_(files),
      managed_(behindResourceManager(tcti_)) {
  // tpm2-tss writes ERROR lines (and more, as TSS2_LOG asks) to stderr,
  // and the host must write nothing there. Each TSS module reads the
  // variable once, at its first line, whichever call that is: so before
  // any TSS call at all, parsing included.
  setenv("TSS2_LOG", "all+none", 1);
}

// Behind a resource manager, closing the connection is enough.
Chip::~Chip() {
  if (!managed_) {
    unloadResident();
    if (esys_ != nullptr && parent_ != ESYS_TR_NONE && !parentPersistent_) Esys_FlushContext(esys_, parent_);
  }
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
  if (rc == TSS2_RC_SUCCESS) {
    answered_ = inRequest_;
    return;
  }
  if (linkBroken(rc)) drop();
  tpmFault(what, rc);
}

// Forgets the context and everything loaded through it, sending nothing:
// the TPM behind it may be gone.
void Chip::drop() {
  disconnect();
  answered_ = false;
}

void Chip::disconnect() {
  if (esys_ != nullptr) Esys_Finalize(&esys_);
  if (tcti_ctx_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_ctx_);
  esys_ = nullptr;
  tcti_ctx_ = nullptr;
  parent_ = ESYS_TR_NONE;
  parentPersistent_ = false;
  resident_.clear();
  residentHandle_ = ESYS_TR_NONE;
}

bool Chip::answers() {
  if (inRequest_ && answered_) return true;
  if (esys_ == nullptr && endpointMissing()) return false;
  try {
    ESYS_CONTEXT* e = esys();
    TPM2B_DIGEST* raw = nullptr;
    TSS2_RC rc = Esys_GetRandom(e, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 1, &raw);
    EsysPtr<TPM2B_DIGEST> random(raw);
    if (linkBroken(rc)) drop();
    answered_ = inRequest_ && rc == TSS2_RC_SUCCESS;
    return rc == TSS2_RC_SUCCESS;
  } catch (const KeyServiceError&) {
    return false;
  }
}

ESYS_TR Chip::residentHandle(const Bytes& key) const {
  return !key.empty() && resident_ == key ? residentHandle_ : ESYS_TR_NONE;
}

std::optional<ESYS_TR> Chip::load(const Bytes& key, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
  unloadResident();
  for (int attempt = 0;; ++attempt) {
    ESYS_TR under = parent();
    ESYS_TR handle = ESYS_TR_NONE;
    TSS2_RC rc = Esys_Load(esys_, under, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub, &handle);
    if (rc == TSS2_RC_SUCCESS) {
      answered_ = inRequest_;
      resident_ = key;
      residentHandle_ = handle;
      // No request loads twice: behind a resource manager the parent would
      // only ride along on the Sign that follows.
      if (managed_) flushParent();
      return handle;
    }
    if (attempt < 2 && rc == TPM2_RC_OBJECT_MEMORY && reclaimLeakedParents()) continue;
    if (attempt < 2 && handleGone(rc)) {
      parentGone();  // the TPM was reset, or the persistent key evicted
      continue;
    }
    // Format one: the TPM found fault with what it was given (integrity,
    // hash, value, size of the key), which no later attempt under the same
    // parent will change. Only our own primary's refusal is a verdict.
    if (formatOne(rc) && !aboutHandle(rc)) {
      if (!parentProven_) {
        if (attempt < 2 && remadeParentDiffers()) continue;
        return std::nullopt;
      }
      if (attempt < 2 && parentLost()) {
        parentGone();
        continue;
      }
      return std::nullopt;
    }
    check(rc, "Load");
  }
}

void Chip::unloadResident() {
  if (resident_.empty()) return;
  // Behind a resource manager, closing the connection lets go of all the
  // process holds without a command reaching the TPM; the parent, if held,
  // comes back from its saved context.
  if (managed_) {
    disconnect();
    return;
  }
  const ESYS_TR handle = residentHandle_;
  resident_.clear();
  residentHandle_ = ESYS_TR_NONE;
  if (esys_ != nullptr && linkBroken(Esys_FlushContext(esys_, handle))) drop();
}

void Chip::forgetResident() {
  resident_.clear();
  residentHandle_ = ESYS_TR_NONE;
}

void Chip::prepareCreate() {
  if (managed_) unloadResident();
}

void Chip::beginRequest() {
  inRequest_ = true;
  answered_ = false;
}

void Chip::endRequest() {
  inRequest_ = false;
  answered_ = false;
  if (!managed_ || parent_ == ESYS_TR_NONE) return;
  if (resident_.empty()) disconnect();
  else flushParent();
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
}  // namespace qseal
