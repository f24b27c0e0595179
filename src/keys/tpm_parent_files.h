// What the host keeps on disk of its parent key: the saved context (in the
// runtime folder, else the cache home) and the public area of the primary it
// made (in the cache home), read and written through the file seam; and the
// sweep of temporaries that writes cut short left in those two folders. No
// TPM call here: each file is untrusted input to whoever reads it.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <optional>
#include <string>

#include "bytes.h"
#include "files.h"

namespace qseal {

class ParentFiles {
 public:
  ParentFiles(std::string tcti, std::string runtimeDir, std::string cacheHome, Files& files);

  // Whether a context is kept on disk at all (a runtime folder or a cache home).
  bool keepsContext();
  // The saved context as last written; nothing when there is none, or none
  // that reads and decodes.
  std::optional<TPMS_CONTEXT> readContext();
  // Writes are best effort: a cache that cannot be written is simply not kept.
  void writeContext(const TPMS_CONTEXT& context);
  void removeContext();

  // The name of the primary this host recorded for this TPM, read once;
  // nothing when none was recorded or the record is not our primary's kind.
  std::optional<Bytes> recordedName();
  // Records the primary just made, and its name for this process.
  void recordPrimary(const TPM2B_PUBLIC& pub, const Bytes& name);

  // The same five-minute rule as the store's own directories: only names
  // with the host's temporary prefix, in the two folders written here
  // (never the runtime directory itself, which is every program's of the user).
  void sweepTemporaries();

 private:
  const std::string& contextPath();
  void write(const std::string& path, const Bytes& bytes);

  std::string tcti_;
  std::string runtimeDir_;
  std::string cacheHome_;
  Files& files_;
  std::string contextPath_;
  std::optional<Bytes> recordedName_;  // empty bytes: read, and none there
};

}  // namespace qseal
