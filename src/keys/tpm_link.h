// The Chip's connection: one TCTI (through TctiLoader, its waits bounded)
// and the ESAPI context on it, opened when first needed and closed without a
// command; and whether the TPM has answered within the request, which spares
// a later availability query its command.
#pragma once

#include <tss2/tss2_esys.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "keys/tpm_tcti.h"

namespace qseal {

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

 private:
  TctiLoader loader_;
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  std::uint64_t connection_ = 0;
  bool answered_ = false;
};

}  // namespace qseal
