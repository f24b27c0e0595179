// The product's key store: a TPM 2.0 reached through tpm2-tss. This header is
// free of TSS types so that the rest of the host never sees them.
#pragma once

#include <memory>
#include <string>

#include "files.h"
#include "keys/key_service.h"

namespace qseal {

// QUORVEL_SEAL_TCTI when set and not empty, else "device:/dev/tpmrm0". Never
// empty: an empty configuration would let the TCTI loader fall back to a
// simulator port that any local user could listen on.
std::string tctiFromEnvironment();

// XDG_RUNTIME_DIR when it is an absolute path, else empty: the per-user
// directory that every boot empties, as a TPM reset voids a saved context.
std::string runtimeDirFromEnvironment();

// Where the saved context of the parent key for this TCTI configuration is
// kept: runtimeDir/quorvel-seal-parent-<hex SHA-256 of tcti>.ctx, in the
// tpm2-tools context file format. Empty when runtimeDir is empty: no cache.
std::string parentCachePath(const std::string& runtimeDir, const std::string& tcti);

// Opens nothing until a key operation or an availability query needs the TPM.
// The parent key's saved context is cached under runtimeDir (none when empty),
// read and written through `files`.
std::shared_ptr<KeyService> makeTpmKeyService(std::string tcti, std::string runtimeDir,
                                              Files& files = systemFiles());
// The same with runtimeDirFromEnvironment().
std::shared_ptr<KeyService> makeTpmKeyService(std::string tcti);

}  // namespace qseal
