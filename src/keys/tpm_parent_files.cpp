/*
 * Treats both files as a best-effort cache: a std::system_error on reading counts as no file, and
 * one on writing or removing is dropped. The context path is derived on first use and shared by
 * the methods that read, write and remove the context. The primary's name is looked up on disk
 * once and then answered from memory, until recordPrimary replaces it.
 */
#include "keys/tpm_parent_files.h"

#include <system_error>

#include "keys/tpm_context_file.h"
#include "keys/tpm_key_file.h"
#include "keys/tpm_key_service.h"
#include "keys/tpm_marshal.h"
#include "keys/tpm_templates.h"

namespace qseal {

ParentFiles::ParentFiles(std::string tcti, std::string runtimeDir, std::string cacheHome, Files& files)
    : tcti_(std::move(tcti)), runtimeDir_(std::move(runtimeDir)), cacheHome_(std::move(cacheHome)), files_(files) {}

// An empty path is not remembered as an answer: while there is no folder for the context, each
// call derives it again.
const std::string& ParentFiles::contextPath() {
  // Named only when a parent is needed: the digest wakes OpenSSL, which
  // costs a "hello" more than the TPM does.
  if (contextPath_.empty()) contextPath_ = parentContextPath(runtimeDir_, cacheHome_, tcti_);
  return contextPath_;
}

bool ParentFiles::keepsContext() { return !contextPath().empty(); }

std::optional<TPMS_CONTEXT> ParentFiles::readContext() {
  if (contextPath().empty()) return std::nullopt;
  std::string text;
  try {
    text = files_.readFile(contextPath_, kKeyFileLimit);
  } catch (const std::system_error&) {
    return std::nullopt;  // no cache, or none that can be read
  }
  return decodeContextFile(Bytes(text.begin(), text.end()));
}

void ParentFiles::writeContext(const TPMS_CONTEXT& context) {
  if (!contextPath().empty()) write(contextPath_, encodeContextFile(context));
}

void ParentFiles::removeContext() {
  if (contextPath().empty()) return;
  try {
    files_.remove(contextPath_);
  } catch (const std::system_error&) {
  }
}

std::optional<Bytes> ParentFiles::recordedName() {
  if (recordedName_) return recordedName_->empty() ? std::nullopt : recordedName_;
  // Set before the early returns, so a missing, unreadable or foreign record also counts as looked
  // up and is not read again.
  recordedName_ = Bytes();
  const std::string path = parentPublicPath(cacheHome_, tcti_);
  if (path.empty()) return std::nullopt;
  std::string text;
  try {
    text = files_.readFile(path, kKeyFileLimit);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  auto pub = unmarshalPublic(Bytes(text.begin(), text.end()));
  if (!pub || !isOurParentKind(pub->publicArea)) return std::nullopt;
  recordedName_ = nameOf(pub->publicArea);
  return recordedName_->empty() ? std::nullopt : recordedName_;
}

void ParentFiles::recordPrimary(const TPM2B_PUBLIC& pub, const Bytes& name) {
  const std::string path = parentPublicPath(cacheHome_, tcti_);
  if (path.empty()) return;
  write(path, marshalPublic(pub));
  // Kept even when the write failed, since write() reports nothing; with no path the method has
  // already returned.
  recordedName_ = name;
}

void ParentFiles::write(const std::string& path, const Bytes& bytes) {
  try {
    // An empty prefix matches the start of every path, so the emptiness tests keep an unset folder
    // from being created.
    if (path.rfind(cacheHome_, 0) == 0 && !cacheHome_.empty()) files_.makeDirs(cacheFolder(cacheHome_), 0700);
    if (path.rfind(runtimeDir_, 0) == 0 && !runtimeDir_.empty()) files_.makeDirs(runtimeFolder(runtimeDir_), 0700);
    files_.writeAtomic(path, textOf(bytes), 0600);
  } catch (const std::system_error&) {
  }
}

void ParentFiles::sweepTemporaries() {
  if (!cacheHome_.empty()) removeStaleTemporaries(files_, cacheFolder(cacheHome_));
  if (!runtimeDir_.empty()) removeStaleTemporaries(files_, runtimeFolder(runtimeDir_));
}

}  // namespace qseal
