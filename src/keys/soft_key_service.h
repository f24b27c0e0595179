// A key service in software, on OpenSSL, for tests: real P-256 keys and real
// signatures, wrapped under a secret of the service so that only a service
// with the same secret can restore them. Any one call can be made to fail.
#pragma once

#include <array>
#include <map>
#include <memory>

#include "keys/key_service.h"

namespace qseal {

class SoftKeyService final : public KeyService {
 public:
  enum class Op { available, makeKey, restore, sign };

  // A fresh random wrapping secret: no other service restores its keys.
  SoftKeyService();
  // Services built on the same secret restore each other's keys, as two
  // processes on one chip do.
  explicit SoftKeyService(const std::array<std::uint8_t, 32>& secret);

  Availability availability() override;
  std::unique_ptr<SigningKey> makeKey(const AccessControl& access) override;
  std::unique_ptr<SigningKey> restore(std::span<const std::uint8_t> wrapped) override;
  // None until attestation is switched on: a store without hardware has no
  // attestor. Then a SoftAttestor on this service's secret.
  Attestor* attestor() override { return attestor_.get(); }
  void enableAttestation();

  // Without a chip: availability() is none, and making, restoring and
  // signing fail as a chip that is not there would.
  void setPresent(bool present) { state_->present = present; }
  // A chip that is there but answers availability() with busy.
  void setBusy(bool busy) { state_->busy = busy; }
  // The nth next call of op (1 = the very next) throws KeyServiceError; for
  // Op::available it answers none instead.
  void failCall(Op op, int nth = 1) { state_->failAt[op] = state_->calls[op] + nth; }
  int calls(Op op) const;

  const std::array<std::uint8_t, 32>& secret() const { return state_->secret; }

  struct State {
    std::array<std::uint8_t, 32> secret{};
    bool present = true;
    bool busy = false;
    std::map<Op, int> calls;
    std::map<Op, int> failAt;
    // Counts a call of op; true when this call is to fail.
    bool count(Op op);
  };

 private:
  std::shared_ptr<State> state_;  // shared with the keys, which count their signing calls here
  std::shared_ptr<Attestor> attestor_;
};

}  // namespace qseal
