// A private swtpm provisioned as a TPM maker provisions one: an RSA 2048 and
// an ECC P-384 endorsement key made persistent, each with its certificate in
// NV, issued by a local CA of the test's own (swtpm_setup with a private
// configuration: nothing under /etc or /var/lib is read or written). The
// provisioning runs once per process; each TPM starts from a copy of it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/swtpm.h"
#include "support/temp_dir.h"

namespace qseal::testing {

// True when swtpm, swtpm_setup and swtpm_localca are installed.
bool endorsedSwtpmInstalled();

#define QSEAL_REQUIRE_ENDORSED_SWTPM()                                               \
  do {                                                                               \
    if (!::qseal::testing::endorsedSwtpmInstalled()) GTEST_SKIP() << "no swtpm_setup"; \
  } while (0)

class EndorsedSwtpm : public TestTpm {
 public:
  enum class Provision {
    certified,    // both keys with certificates (and a platform certificate)
    uncertified,  // both keys, no certificate in NV
  };
  explicit EndorsedSwtpm(Provision provision = Provision::certified);
  ~EndorsedSwtpm() override;
  EndorsedSwtpm(const EndorsedSwtpm&) = delete;
  EndorsedSwtpm& operator=(const EndorsedSwtpm&) = delete;

  const std::string& tcti() const override { return tcti_; }
  void kill() override;
  void start() override;

  // The local CA's root and intermediate certificates (PEM files).
  static std::string caRoot();
  static std::string caIssuer();

  // Runs a tpm2-tools program against this TPM; its exit status.
  int tool(const std::vector<std::string>& argv) const;

 private:
  TempDir dir_;
  std::string tcti_;
  pid_t pid_ = -1;
};

}  // namespace qseal::testing
