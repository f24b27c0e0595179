// One TPM reached through one TCTI configuration: the ESAPI context, the
// parent key and its saved context, and the one key object kept loaded (the
// last one used), shared by the service and its keys. At most the parent and
// one key are loaded at any moment: swtpm has three object slots.
#pragma once

#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "files.h"
#include "keys/key_service.h"
#include "keys/tpm_tcti.h"

namespace qseal {

// What ESAPI hands out, freed with Esys_Free.
template <typename T>
struct EsysFree {
  void operator()(T* p) const { Esys_Free(p); }
};
template <typename T>
using EsysPtr = std::unique_ptr<T, EsysFree<T>>;

class Chip {
 public:
  // Opens nothing. The parent's saved context and public area are kept as
  // parentContextPath and parentPublicPath say, through `files`.
  Chip(std::string tcti, std::string runtimeDir, std::string cacheHome, Files& files);
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // The open context. Throws KeyServiceError when the TCTI does not open.
  ESYS_CONTEXT* esys();
  // The context if one is open, else null; opens nothing, never throws.
  ESYS_CONTEXT* openContext() const { return esys_; }

  // Returns on success. Otherwise forgets a context that can no longer be
  // trusted, so that the next call rebuilds it, and throws KeyServiceError.
  void check(TSS2_RC rc, const char* what);

  // One GetRandom, which a TPM in failure mode refuses; within a request in
  // which the TPM has already answered, that answer. Never throws.
  bool answers();

  // The parent, made or restored at most once per context: a saved context
  // or a persistent key whose public area is exactly our primary's kind, or
  // our primary made afresh. Throws KeyServiceError.
  ESYS_TR parent();
  // The parent, when it is known to be our primary (made in this process, or
  // named as the one recorded when it was made); otherwise our primary made
  // afresh. A key made under anything else would die with the cache.
  ESYS_TR parentForCreate();
  // The TPM said the parent's handle is gone (a reset, an evicted key):
  // forgets it and how this process reached it, sending nothing.
  void parentGone();

  // The handle of the key whose wrapped form is `key`, while it is the one
  // loaded; ESYS_TR_NONE otherwise.
  ESYS_TR residentHandle(const Bytes& key) const;
  // Loads the key whose wrapped form is `key` under the parent, first
  // unloading the resident key. Nothing when the TPM refuses these bytes for
  // good; throws KeyServiceError when it failed just now.
  std::optional<ESYS_TR> load(const Bytes& key, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv);
  // Forgets the resident key without a command: the TPM said its handle is gone.
  void forgetResident();
  // Before a Create: behind a resource manager the resident key would ride
  // along on every command of a request that does not use it.
  void prepareCreate();

  // A second object beside the resident key (an attestation key), loaded
  // under the parent with the same verdict as load, and held until release
  // or the end of the request: the parent, it and one key fill swtpm's three
  // slots. Loading the resident key meanwhile keeps it.
  std::optional<ESYS_TR> hold(const Bytes& key, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv);
  // Its handle while it is held; ESYS_TR_NONE otherwise.
  ESYS_TR heldHandle(const Bytes& key) const;
  // Flushes the held object, if any.
  void release();
  // Unloads the resident key now.
  void unloadResidentKey() { unloadResident(); }

  // Brackets one request. At its end, behind a resource manager, the parent
  // is flushed: nothing is held between requests but the resident key.
  void beginRequest();
  void endRequest();

 private:
  void drop();
  void forgetParent();
  bool acceptParent(ESYS_TR handle);
  bool loadPersistentParent(ESYS_CONTEXT* e);
  TPM2B_PUBLIC makePrimary(ESYS_CONTEXT* e);
  bool remadeParentDiffers();
  bool reclaimLeakedParents();
  std::optional<Bytes> recordedName();
  void writeCacheFile(const std::string& path, const Bytes& bytes);
  // Closes the connection without a command. Behind a resource manager that
  // lets go of every object the process holds at no cost to the TPM.
  void disconnect();
  bool parentLost();
  void flushParent();
  void unloadResident();
  const std::string& contextPath();
  bool loadSavedParent(ESYS_CONTEXT* e);
  bool loadCachedParent(ESYS_CONTEXT* e);
  void saveParent(ESYS_CONTEXT* e, const TPM2B_PUBLIC& pub);

  std::string tcti_;
  std::string runtimeDir_;
  std::string cacheHome_;
  TctiLoader tctiLoader_;
  std::string contextPath_;
  Files& files_;
  const bool managed_;  // behind a resource manager
  TSS2_TCTI_CONTEXT* tcti_ctx_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  ESYS_TR parent_ = ESYS_TR_NONE;
  bool parentPersistent_ = false;
  // The parent's name as the TPM gave it, and whether it is that of the
  // primary CreatePrimary made in this process: only such a parent's refusal
  // of a key is a verdict on the key.
  Bytes parentName_;
  bool parentProven_ = false;
  Bytes madeName_;
  // How this process brings the parent back after a flush or a new
  // connection without asking the TPM anything first: its context as last
  // loaded, or the persistent key's ESAPI object.
  std::optional<TPMS_CONTEXT> savedParent_;
  Bytes persistentParent_;
  std::optional<TPMS_CONTEXT> failedParent_;  // the last context that did not load
  bool staleContextFile_ = false;
  std::optional<Bytes> recordedName_;  // from the public area file, read once
  std::optional<ESYS_TR> loadObject(const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv);
  Bytes held_;  // wrapped form of the held object; empty when none
  ESYS_TR heldHandle_ = ESYS_TR_NONE;
  Bytes resident_;  // wrapped form of the loaded key; empty when none
  ESYS_TR residentHandle_ = ESYS_TR_NONE;
  bool inRequest_ = false;
  bool answered_ = false;  // the TPM answered a command in this request
};

}  // namespace qseal
