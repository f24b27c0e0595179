// How the host reaches a TPM from a TCTI configuration string: which kind of
// route it names, whether its local endpoint exists, and the TCTI itself.
#pragma once

#include <tss2/tss2_tctildr.h>

#include <chrono>
#include <string>

namespace qseal {

// True only for a configuration known to reach a resource manager (tabrmd,
// a /dev/tpmrmN device), in any spelling the loader takes: behind one every
// object a process holds is carried in and out around each of its commands.
// A pcap: wrapper is judged by what it wraps. Anything else is taken as the
// TPM itself: what the host loads there it flushes, or it stays for good.
bool behindResourceManager(const std::string& tcti);

// The longest the host waits for the TPM to answer one command, on every
// route. ESAPI waits for ever, and a TPM or a manager can stop answering
// with the host connected (tpm2-abrmd wedged by a race between peers that
// come and go, a stopped daemon or simulator, a TPM hung behind it): past
// this the link counts as broken, the request fails and the next one
// connects afresh. Above the slowest command the host sends (an RSA
// CreatePrimary takes tens of seconds on slow TPMs), queued behind every
// other process's commands.
inline constexpr std::chrono::milliseconds kTpmAnswerLimit{60000};

// How each wait for an answer is bounded. tabrmd's and the device TCTI's
// receive honour a timeout and keep their state on one that runs out. The
// swtpm and mssim TCTIs refuse any timeout, but answer on a socket of their
// own, opened as they start or at a command, which can be waited on first.
// Nothing is known of the others (cmd: talks over pipes, libtpms runs in the
// process): only the watchdog bounds their waits.
enum class AnswerWait { timeout, socket, unbounded };

// Maps the library of each TCTI the configuration names (a pcap: wrapper and
// what it wraps) for the life of the process, and initialises none: start-up
// calls it before the sandbox, so that every later start of the TCTI, the
// first included, finds its library and what it needs already loaded.
// Maps nothing when the device node or socket it names is not there.
void mapTctiLibraries(const std::string& tcti);

// False for a TCTI of no known route whose library tpm2-tss's loader cannot
// open by any name it tries (a misspelt short name, a leading space, a file
// that is not there): such a host can never reach a TPM, so nothing need be
// allowed for one. A library that opens stays mapped, as mapTctiLibraries
// leaves it, since the loader would run it all the same.
bool tctiLibraryLoads(const std::string& tcti);

// What became of the last command a context from TctiLoader::open() sent,
// as far as its answer goes. A broken link's code does not say (the swtpm
// TCTI answers an I/O error alike to a peer that closed at once and to one
// that cut its answer short; the cmd TCTI a malformed response), so the
// context itself records it.
enum class Reply {
  unsent,   // no command yet, or its transmit failed: nothing took it
  awaited,  // taken, and not one byte of its answer has come
  begun,    // part or all of an answer came, or that cannot be told
};

class TctiLoader {
 public:
  // answerLimit bounds each wait for an answer: where the TCTI can wait for
  // a while and then give up (tabrmd, a device), through its own timeout;
  // elsewhere (the swtpm and mssim TCTIs refuse any timeout) by waiting for
  // the TCTI's sockets to be readable before its receive is called. Past
  // the limit the context is broken for good: the caller drops it. A TCTI
  // with no socket of its own (libtpms in the process, cmd: over pipes) is
  // not bounded, nor one whose TPM stops halfway through an answer.
  explicit TctiLoader(std::string tcti, std::chrono::milliseconds answerLimit = kTpmAnswerLimit);

  // A new TCTI context through the loader; the caller ends it with close().
  TSS2_RC open(TSS2_TCTI_CONTEXT** out);
  // Ends a context open() made, and sets it to null.
  static void close(TSS2_TCTI_CONTEXT** context);
  // The last command's fate on a context open() made; begun for any other.
  static Reply lastReply(TSS2_TCTI_CONTEXT* context);
  // True when the configuration names a device node or socket that is not
  // there: one stat, and no TCTI loaded.
  bool endpointMissing() const;
  // True when the configuration names a device node that another program
  // holds: tpm0 takes one open at a time and gives EBUSY to the next, so a
  // TPM is there though this process cannot use it now. One open, closed at
  // once when it succeeds; for after a failed open().
  bool endpointHeld() const;
  const std::string& endpoint() const { return endpoint_; }
  std::chrono::milliseconds answerLimit() const { return answerLimit_; }

 private:
  TSS2_RC openLoaded(TSS2_TCTI_CONTEXT** out);

  std::string tcti_;
  std::chrono::milliseconds answerLimit_;
  AnswerWait wait_;
  std::string library_;   // the TCTI's library, once mapped for good
  std::string endpoint_;  // a local path that must exist for the TPM to be there
};

}  // namespace qseal
