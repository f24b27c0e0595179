// The product's key store: a TPM 2.0 reached through tpm2-tss. This header is
// free of TSS types so that the rest of the host never sees them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "files.h"
#include "keys/key_service.h"

namespace qseal {

// QUORVEL_SEAL_TCTI when set and not empty, else "device:/dev/tpmrm0". Never
// empty: an empty configuration would let the TCTI loader fall back to a
// simulator port that any local user could listen on.
std::string tctiFromEnvironment();

// QUORVEL_SEAL_TPM_WAIT_MS, when it is a positive number of milliseconds
// below `bound`; else `bound`. It only ever shortens the wait for the TPM:
// tests use it to stall a TPM for a second rather than a minute.
std::chrono::milliseconds answerLimitFromEnvironment(std::chrono::milliseconds bound = std::chrono::seconds(60));

// XDG_RUNTIME_DIR when it is an absolute path, else empty: the per-user
// directory that every boot empties, as a TPM reset voids a saved context.
std::string runtimeDirFromEnvironment();

// The user's cache home: XDG_CACHE_HOME when it is an absolute path, else
// HOME/.cache when HOME is one, else empty. What is kept there survives reboots.
std::string cacheHomeFromEnvironment();

// The host's own folder in the runtime directory, runtimeDir/quorvel-seal
// (0700, made when first written): the sandbox lets the host write there and
// nowhere else in that directory. Empty when runtimeDir is empty.
std::string runtimeFolder(const std::string& runtimeDir);

// The host's own folder in a cache home, cacheHome/quorvel-seal, as
// runtimeFolder is in the runtime directory. Empty when cacheHome is empty.
std::string cacheFolder(const std::string& cacheHome);

// Where the saved context of the parent key for this TCTI configuration is
// kept: runtimeFolder(runtimeDir)/parent-<hex SHA-256 of tcti>.ctx, in the
// tpm2-tools context file format. Empty when runtimeDir is empty.
std::string parentCachePath(const std::string& runtimeDir, const std::string& tcti);

// The same, but where a process without a runtime directory keeps it:
// parentCachePath(runtimeDir, tcti) when runtimeDir is set, else
// cacheHome/quorvel-seal/parent-<hex>.ctx; empty when both are empty.
std::string parentContextPath(const std::string& runtimeDir, const std::string& cacheHome, const std::string& tcti);

// The public area of the primary this host made on this TCTI's TPM (its name
// follows from it): cacheHome/quorvel-seal/parent-<hex>.public, the marshalled
// TPM2B_PUBLIC. A persistent key at 0x81000001 of that name is our primary.
// Empty when cacheHome is empty.
std::string parentPublicPath(const std::string& cacheHome, const std::string& tcti);

// The handle where the Linux convention keeps the owner hierarchy's storage
// primary (systemd provisions it there; tpm2_evictcontrol puts one there).
constexpr std::uint32_t kPersistentParent = 0x81000001;

// Opens nothing until a key operation or an availability query needs the TPM.
// The parent key's saved context is cached under parentContextPath, the
// primary's public area under parentPublicPath (each none when empty), read
// and written through `files`. A parent is checked before it is trusted.
// Each wait for the TPM's answer lasts at most answerLimit (60 s unless a
// test asks for less): past it the operation fails with KeyServiceError and
// the next one connects afresh.
std::shared_ptr<KeyService> makeTpmKeyService(std::string tcti, std::string runtimeDir, std::string cacheHome,
                                              Files& files = systemFiles(),
                                              std::chrono::milliseconds answerLimit = std::chrono::seconds(60));
// The same without a cache home: nothing survives a reboot.
std::shared_ptr<KeyService> makeTpmKeyService(std::string tcti, std::string runtimeDir,
                                              Files& files = systemFiles());
// The same with runtimeDirFromEnvironment(), cacheHomeFromEnvironment() and
// answerLimitFromEnvironment().
std::shared_ptr<KeyService> makeTpmKeyService(std::string tcti);

}  // namespace qseal
