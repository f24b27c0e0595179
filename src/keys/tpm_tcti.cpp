#include "keys/tpm_tcti.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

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

TctiLoader::TctiLoader(std::string tcti) : tcti_(std::move(tcti)), endpoint_(localEndpoint(tcti_)) {}

// Without a TPM every "hello" opens the TCTI again. The loader would look
// for the short name on the library path and map and unmap the TCTI's
// library each time: keep the library mapped for the life of the process
// and name it to the loader directly. Any other form of configuration goes
// to the loader as it is.
TSS2_RC TctiLoader::open(TSS2_TCTI_CONTEXT** out) {
  const std::size_t colon = tcti_.find(':');
  const std::string name = tcti_.substr(0, colon);
  const bool shortName = !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (shortName && library_.empty()) {
    const std::string file = "libtss2-tcti-" + name + ".so.0";
    if (dlopen(file.c_str(), RTLD_NOW | RTLD_NODELETE) != nullptr) library_ = file;
  }
  if (!shortName || library_.empty()) return Tss2_TctiLdr_Initialize(tcti_.c_str(), out);
  const std::string conf = colon == std::string::npos ? "" : tcti_.substr(colon + 1);
  return Tss2_TctiLdr_Initialize_Ex(library_.c_str(), colon == std::string::npos ? nullptr : conf.c_str(), out);
}

// On a machine without a TPM every "hello" asks again: a missing device
// node or socket answers that with one stat, without loading the TCTI.
bool TctiLoader::endpointMissing() const {
  struct stat st;
  return !endpoint_.empty() && stat(endpoint_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace qseal
