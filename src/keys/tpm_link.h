// The Chip's connection: one TCTI (through TctiLoader, its waits bounded)
// and the ESAPI context on it, opened when first needed and closed without a
// command; whether the TPM has answered within the request, which spares a
// later availability query its command; and TpmHandle, the owner of every
// ESAPI object made on it.
#pragma once

#include <tss2/tss2_esys.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "keys/key_service.h"
#include "keys/tpm_retry.h"
#include "keys/tpm_tcti.h"

namespace qseal {

class Chip;

class TpmLink {
 public:
  TpmLink(const std::string& tcti, std::chrono::milliseconds answerLimit);
  ~TpmLink() { close(); }
  TpmLink(const TpmLink&) = delete;
  TpmLink& operator=(const TpmLink&) = delete;

  // The open context, opened now if none is. Throws KeyServiceError when
  // the endpoint is missing or the TCTI does not open.
  ESYS_CONTEXT* esys();
  // The context if one is open, else null; opens nothing, never throws.
  ESYS_CONTEXT* openContext() const { return esys_; }
  // Counts the contexts opened: an ESAPI object of one is none of the next.
  std::uint64_t connection() const { return connection_; }
  // Ends the context and its TCTI, sending nothing: the TPM behind it may be
  // gone. Every ESAPI object made on it goes with it.
  void close();

  // The last command's fate on the open TCTI (TctiLoader::lastReply).
  Reply lastReply() const { return TctiLoader::lastReply(tcti_); }
  bool endpointMissing() const { return loader_.endpointMissing(); }
  bool endpointHeld() const { return loader_.endpointHeld(); }
  std::chrono::milliseconds answerLimit() const { return loader_.answerLimit(); }

  // Any answer from the TPM, an error code included, shows within a request
  // that it is there. One that it cannot serve at all does not.
  void noteAnswer(TSS2_RC rc, bool inRequest);
  bool answered() const { return answered_; }
  void forgetAnswer() { answered_ = false; }

  // One GetRandom, judged, its waits and resends as `retries` allows: none
  // when nothing is there to answer (no device node or socket, a TCTI that
  // does not open, a link that takes no command or ends before one byte of
  // an answer, no answer within the bound) or the TPM says it cannot serve
  // at all (FAILURE, INITIALIZE, DISABLED); busy for any other failure of a
  // TPM that was reached (a code from the TPM or a resource manager, a
  // garbage or cut answer); ready otherwise. Within a request in which the
  // TPM has already answered, ready without a command. A broken link is
  // closed. Never throws.
  Availability availability(RetryAllowance& retries);

 private:
  TctiLoader loader_;
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  std::uint64_t connection_ = 0;
  bool answered_ = false;
};

// One ESAPI object this process holds on a connection, ended on every way
// out as made: flushed (an object or session it loaded), or closed in ESAPI
// alone (one it only names: a persistent key, another program's object, or
// one of ours that is flushed only once the TPM is known to still hold it
// there). Nothing is sent once the connection it was made on is gone, and
// from then on it holds nothing. Never throws.
class TpmHandle {
 public:
  enum class End { flush, close };
  TpmHandle() = default;
  TpmHandle(TpmLink& link, ESYS_TR handle, End end);
  // On the Chip's connection.
  TpmHandle(Chip& chip, ESYS_TR handle, End end);
  ~TpmHandle() { reset(); }
  TpmHandle(const TpmHandle&) = delete;
  TpmHandle& operator=(const TpmHandle&) = delete;
  TpmHandle(TpmHandle&& other) noexcept;
  // Ends what this one held, as made, then takes the other's.
  TpmHandle& operator=(TpmHandle&& other) noexcept;

  ESYS_TR get() const { return handle_; }
  // Whether it holds an object on the connection open now.
  bool held() const;
  // Ends it now, as made; the TPM's code of a flush (success for a close).
  TSS2_RC reset() { return end(end_); }
  // Ends it now as `how` says, whatever it was made as.
  TSS2_RC end(End how);
  // Keeps the object: the caller owns it from here.
  ESYS_TR release();

 private:
  TpmLink* link_ = nullptr;
  ESYS_TR handle_ = ESYS_TR_NONE;
  End end_ = End::close;
  std::uint64_t connection_ = 0;
};

}  // namespace qseal
