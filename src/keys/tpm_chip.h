// One TPM reached through one TCTI configuration: the ESAPI context, the
// parent key and its saved context, and the one key object kept loaded.
// Shared by the service and its keys. swtpm has three object slots and no
// resource manager, so at most the parent and one key are ever loaded.
#pragma once

#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

#include <cstdint>
#include <optional>
#include <string>

#include "files.h"

namespace qseal {

class Chip {
 public:
  // Opens nothing. The parent's saved context goes to cachePath (none when
  // empty), through `files`.
  Chip(std::string tcti, std::string runtimeDir, Files& files);
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // The open context. Throws KeyServiceError when the TCTI does not open.
  ESYS_CONTEXT* esys();

  // Returns on success. Otherwise forgets a context that can no longer be
  // trusted, so that the next call rebuilds it, and throws KeyServiceError.
  void check(TSS2_RC rc, const char* what);

  // Cheap: one GetRandom, which a TPM in failure mode refuses. Never throws.
  bool answers();

  // The parent, made or restored at most once per context. Throws KeyServiceError.
  ESYS_TR parent();
  // Forgets the parent without a command: its handle no longer names it.
  void forgetParent();

  // The handle of the key object `owner` loaded, while it is still loaded;
  // ESYS_TR_NONE otherwise.
  ESYS_TR residentHandle(const void* owner) const;
  // Loads a key under the parent for `owner`, first unloading the resident
  // key. Nothing when the TPM refuses these bytes for good; throws
  // KeyServiceError when it failed just now.
  std::optional<ESYS_TR> load(const void* owner, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv);
  // Flushes the key `owner` loaded, if it is still the resident one.
  void unload(const void* owner);
  // Forgets the resident key without a command: the TPM said its handle is gone.
  void forgetResident(const void* owner);

 private:
  void drop();
  bool parentLost();
  TSS2_RC openTcti();
  bool endpointMissing() const;
  const std::string& cachePath();
  bool loadCachedParent(ESYS_CONTEXT* e);
  void saveParent(ESYS_CONTEXT* e);

  std::string tcti_;
  std::string library_;  // the TCTI's library, once mapped for good
  std::string runtimeDir_;
  std::string endpoint_;  // a local path that must exist for the TPM to be there
  std::string cachePath_;
  Files& files_;
  TSS2_TCTI_CONTEXT* tcti_ctx_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  ESYS_TR parent_ = ESYS_TR_NONE;
  const void* resident_ = nullptr;
  ESYS_TR residentHandle_ = ESYS_TR_NONE;
};

}  // namespace qseal
