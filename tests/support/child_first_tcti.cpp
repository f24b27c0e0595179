// A TCTI library for tests: the cmd TCTI, but its start returns only once the
// command it started has exited. The host's first command then meets a child
// that is gone and the write fails, an order the cmd TCTI itself leaves to
// the scheduler: there the child may as well end after the command went into
// the pipe, and the TCTI fails in its receive instead. Named to the loader by
// its path, with the cmd TCTI's configuration after the colon.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tss2/tss2_tcti.h>
#include <tss2/tss2_tctildr.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr std::uint64_t kMagic = 0x71736561'6c636866ULL;

struct ChildFirstTcti {
  TSS2_TCTI_CONTEXT_COMMON_V2 common;
  TSS2_TCTI_CONTEXT* inner;
};

TSS2_TCTI_CONTEXT* inner(TSS2_TCTI_CONTEXT* context) { return reinterpret_cast<ChildFirstTcti*>(context)->inner; }

TSS2_RC transmit(TSS2_TCTI_CONTEXT* context, size_t size, const uint8_t* command) {
  return Tss2_Tcti_Transmit(inner(context), size, command);
}

TSS2_RC receive(TSS2_TCTI_CONTEXT* context, size_t* size, uint8_t* response, int32_t timeout) {
  return Tss2_Tcti_Receive(inner(context), size, response, timeout);
}

void finalize(TSS2_TCTI_CONTEXT* context) { Tss2_TctiLdr_Finalize(&reinterpret_cast<ChildFirstTcti*>(context)->inner); }

TSS2_RC cancel(TSS2_TCTI_CONTEXT* context) { return Tss2_Tcti_Cancel(inner(context)); }

TSS2_RC getPollHandles(TSS2_TCTI_CONTEXT* context, TSS2_TCTI_POLL_HANDLE* handles, size_t* count) {
  return Tss2_Tcti_GetPollHandles(inner(context), handles, count);
}

TSS2_RC setLocality(TSS2_TCTI_CONTEXT* context, uint8_t locality) {
  return Tss2_Tcti_SetLocality(inner(context), locality);
}

TSS2_RC makeSticky(TSS2_TCTI_CONTEXT* context, TPM2_HANDLE* handle, uint8_t sticky) {
  return Tss2_Tcti_MakeSticky(inner(context), handle, sticky);
}

// The child tells its process id first (see init), and is waited for until
// it has exited: not reaped, which the cmd TCTI does as it ends. Only then
// are all its descriptors closed (it holds its input twice, and an exiting
// process lets go of them in no order another can rely on).
bool awaitChildExit(TSS2_TCTI_CONTEXT* cmd) {
  TSS2_TCTI_POLL_HANDLE handle{};
  size_t count = 1;
  if (Tss2_Tcti_GetPollHandles(cmd, &handle, &count) != TSS2_RC_SUCCESS || count != 1) return false;
  std::string line;
  char c = 0;
  for (;;) {
    pollfd output{handle.fd, POLLIN, 0};
    if (::poll(&output, 1, 20000) <= 0 || ::read(handle.fd, &c, 1) != 1) return false;
    if (c == '\n') break;
    line += c;
  }
  const pid_t child = static_cast<pid_t>(std::atoi(line.c_str()));
  if (child <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    if (info.si_pid == child) return true;
    ::poll(nullptr, 0, 5);
  }
  return false;
}

TSS2_RC init(TSS2_TCTI_CONTEXT* context, size_t* size, const char* conf) {
  if (size == nullptr) return TSS2_TCTI_RC_BAD_VALUE;
  if (context == nullptr) {
    *size = sizeof(ChildFirstTcti);
    return TSS2_RC_SUCCESS;
  }
  auto* self = reinterpret_cast<ChildFirstTcti*>(context);
  self->inner = nullptr;
  const std::string command = std::string("echo $$; ") + (conf == nullptr ? "" : conf);
  const TSS2_RC rc = Tss2_TctiLdr_Initialize_Ex("libtss2-tcti-cmd.so.0", command.c_str(), &self->inner);
  if (rc != TSS2_RC_SUCCESS) return rc;
  if (!awaitChildExit(self->inner)) {
    Tss2_TctiLdr_Finalize(&self->inner);
    return TSS2_TCTI_RC_GENERAL_FAILURE;
  }
  self->common.v1.magic = kMagic;
  self->common.v1.version = 2;
  self->common.v1.transmit = transmit;
  self->common.v1.receive = receive;
  self->common.v1.finalize = finalize;
  self->common.v1.cancel = cancel;
  self->common.v1.getPollHandles = getPollHandles;
  self->common.v1.setLocality = setLocality;
  self->common.makeSticky = makeSticky;
  return TSS2_RC_SUCCESS;
}

const TSS2_TCTI_INFO kInfo = {
    2, "child-first", "the cmd TCTI, started once its child has ended", "the cmd TCTI's configuration", init,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TSS2_TCTI_INFO* Tss2_Tcti_Info() { return &kInfo; }
