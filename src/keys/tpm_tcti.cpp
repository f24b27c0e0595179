#include "keys/tpm_tcti.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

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

// Only tabrmd's receive is known to honour a timeout and keep its state on
// one that runs out; the swtpm and mssim TCTIs refuse any timeout at all.
bool receiveCanTimeOut(const std::string& tcti) { return tcti == "tabrmd" || tcti.starts_with("tabrmd:"); }

// A TCTI in front of the loader's that gives each blocking receive a
// deadline. When it passes, the answer may still come: the caller must drop
// the context, as it does on any TCTI error.
constexpr std::uint64_t kBoundedMagic = 0x71736561'6c776169ULL;

struct BoundedTcti {
  TSS2_TCTI_CONTEXT_COMMON_V2 common;
  TSS2_TCTI_CONTEXT* inner;
  std::chrono::milliseconds limit;
};

BoundedTcti* bounded(TSS2_TCTI_CONTEXT* context) { return reinterpret_cast<BoundedTcti*>(context); }

TSS2_RC boundedTransmit(TSS2_TCTI_CONTEXT* context, size_t size, const uint8_t* command) {
  return Tss2_Tcti_Transmit(bounded(context)->inner, size, command);
}

TSS2_RC boundedReceive(TSS2_TCTI_CONTEXT* context, size_t* size, uint8_t* response, int32_t timeout) {
  BoundedTcti* self = bounded(context);
  if (timeout != TSS2_TCTI_TIMEOUT_BLOCK) return Tss2_Tcti_Receive(self->inner, size, response, timeout);
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + self->limit;
  for (;;) {
    // Rounded up: a wait cut short by a fraction would give up early.
    const auto left = std::max<milliseconds::rep>(0, ceil<milliseconds>(deadline - steady_clock::now()).count());
    // A try-again before the deadline is a partial answer: wait for the rest.
    const TSS2_RC rc = Tss2_Tcti_Receive(self->inner, size, response, static_cast<int32_t>(left));
    if (rc != TSS2_TCTI_RC_TRY_AGAIN) return rc;
    if (steady_clock::now() >= deadline) return TSS2_TCTI_RC_IO_ERROR;
  }
}

void boundedFinalize(TSS2_TCTI_CONTEXT*) {}

TSS2_RC boundedCancel(TSS2_TCTI_CONTEXT* context) { return Tss2_Tcti_Cancel(bounded(context)->inner); }

TSS2_RC boundedGetPollHandles(TSS2_TCTI_CONTEXT* context, TSS2_TCTI_POLL_HANDLE* handles, size_t* count) {
  return Tss2_Tcti_GetPollHandles(bounded(context)->inner, handles, count);
}

TSS2_RC boundedSetLocality(TSS2_TCTI_CONTEXT* context, uint8_t locality) {
  return Tss2_Tcti_SetLocality(bounded(context)->inner, locality);
}

TSS2_RC boundedMakeSticky(TSS2_TCTI_CONTEXT* context, TPM2_HANDLE* handle, uint8_t sticky) {
  return Tss2_Tcti_MakeSticky(bounded(context)->inner, handle, sticky);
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

void mapTctiLibraries(const std::string& tcti) {
  // Without a TPM every "hello" is answered by one stat: mapping a library
  // would cost each start more than the rest of it. Should the TPM appear
  // later, its library loads inside the sandbox, which lets libraries load.
  if (TctiLoader(tcti).endpointMissing()) return;
  std::string rest = tcti;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string name = rest.substr(0, colon);
    if (name.empty() || name.size() > 32 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
      return;
    dlopen(("libtss2-tcti-" + name + ".so.0").c_str(), RTLD_NOW | RTLD_NODELETE);
    if (name != "pcap" || colon == std::string::npos) return;
    rest = rest.substr(colon + 1);
  }
}

TctiLoader::TctiLoader(std::string tcti, std::chrono::milliseconds answerLimit)
    : tcti_(std::move(tcti)),
      answerLimit_(answerLimit),
      bounded_(receiveCanTimeOut(tcti_)),
      endpoint_(localEndpoint(tcti_)) {}

TSS2_RC TctiLoader::open(TSS2_TCTI_CONTEXT** out) {
  TSS2_TCTI_CONTEXT* loaded = nullptr;
  const TSS2_RC rc = openLoaded(&loaded);
  if (rc != TSS2_RC_SUCCESS || !bounded_) {
    *out = loaded;
    return rc;
  }
  auto* wrapper = new (std::nothrow) BoundedTcti{};
  if (wrapper == nullptr) {
    Tss2_TctiLdr_Finalize(&loaded);
    return TSS2_TCTI_RC_MEMORY;
  }
  wrapper->common.v1.magic = kBoundedMagic;
  wrapper->common.v1.version = 2;
  wrapper->common.v1.transmit = boundedTransmit;
  wrapper->common.v1.receive = boundedReceive;
  wrapper->common.v1.finalize = boundedFinalize;
  wrapper->common.v1.cancel = boundedCancel;
  wrapper->common.v1.getPollHandles = boundedGetPollHandles;
  wrapper->common.v1.setLocality = boundedSetLocality;
  wrapper->common.makeSticky = boundedMakeSticky;
  wrapper->inner = loaded;
  wrapper->limit = answerLimit_;
  *out = reinterpret_cast<TSS2_TCTI_CONTEXT*>(wrapper);
  return TSS2_RC_SUCCESS;
}

void TctiLoader::close(TSS2_TCTI_CONTEXT** context) {
  if (*context == nullptr) return;
  if (TSS2_TCTI_MAGIC(*context) == kBoundedMagic) {
    BoundedTcti* wrapper = bounded(*context);
    Tss2_TctiLdr_Finalize(&wrapper->inner);
    delete wrapper;
  } else {
    Tss2_TctiLdr_Finalize(context);
  }
  *context = nullptr;
}

// Without a TPM every "hello" opens the TCTI again. The loader would look
// for the short name on the library path and map and unmap the TCTI's
// library each time: keep the library mapped for the life of the process
// and name it to the loader directly. Any other form of configuration goes
// to the loader as it is.
TSS2_RC TctiLoader::openLoaded(TSS2_TCTI_CONTEXT** out) {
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
