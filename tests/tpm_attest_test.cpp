// How the TPM's answers about the endorsement hierarchy and key are read:
// only a refusal about the endorsement handle (or its session) says that no
// endorsement key can be used; the same code about the attestation key, a
// parameter or the link is another failure.
#include "keys/tpm_attest.h"
#include "keys/tpm_ek.h"
#include "keys/tpm_rc.h"

#include <gtest/gtest.h>

#include <vector>

namespace qseal {
namespace {

TEST(TpmAttest, WhatCountsAsAnEndorsementRefusal) {
  struct Case {
    const char* name;
    TSS2_RC rc;
    unsigned which;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"BAD_AUTH on session 1 (an endorsement password)", 0x9A2, 1, true},
      {"BAD_AUTH on session 1, the EK being handle 2", 0x9A2, 2, false},
      {"BAD_AUTH on session 2, the EK's", 0xAA2, 2, true},
      {"AUTH_FAIL on session 2", 0xA8E, 2, true},
      {"POLICY_FAIL on session 2", 0xA9D, 2, true},
      {"HANDLE on handle 1 (the hierarchy)", 0x18B, 1, true},
      {"HANDLE on handle 1, the AK, when the EK is 2", 0x18B, 2, false},
      {"HANDLE on handle 2, the EK", 0x28B, 2, true},
      {"HIERARCHY on handle 1", 0x185, 1, true},
      {"HIERARCHY on handle 2, the attestation key being 1", 0x185, 2, false},
      {"INTEGRITY of parameter 1: the credential", 0x1DF, 1, false},
      {"VALUE of parameter 2", 0x2C4, 2, false},
      {"OBJECT_MEMORY", TPM2_RC_OBJECT_MEMORY, 1, false},
      {"RETRY", TPM2_RC_RETRY, 1, false},
      {"a TCTI failure", 0xA000A, 1, false},
      {"a resource manager's own code", TSS2_RESMGR_TPM_RC_LAYER | 0x9A2, 1, false},
      {"success", 0, 1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(endorsementRefused(c.rc, c.which), c.refused) << c.name;
}

// Each NV index names one template, ECC before RSA, each kind's low range
// first; the low range's keys are used through PolicySecret.
TEST(TpmAttest, EkSlotsAndTheirTemplates) {
  struct Want {
    TPM2_HANDLE index;
    TPMI_ALG_PUBLIC type;
    TPMI_ALG_HASH nameAlg;
    bool userWithAuth;
  };
  const std::vector<Want> want = {
      {0x01C0000A, TPM2_ALG_ECC, TPM2_ALG_SHA256, false}, {0x01C00014, TPM2_ALG_ECC, TPM2_ALG_SHA256, true},
      {0x01C00016, TPM2_ALG_ECC, TPM2_ALG_SHA384, true},  {0x01C00002, TPM2_ALG_RSA, TPM2_ALG_SHA256, false},
      {0x01C00012, TPM2_ALG_RSA, TPM2_ALG_SHA256, true},  {0x01C0001C, TPM2_ALG_RSA, TPM2_ALG_SHA384, true},
  };
  ASSERT_EQ(ekSlots().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const EkSlot& slot = ekSlots()[i];
    const TPMT_PUBLIC p = ekTemplate(slot).publicArea;
    EXPECT_EQ(slot.index, want[i].index);
    EXPECT_EQ(p.type, want[i].type) << std::hex << slot.index;
    EXPECT_EQ(p.nameAlg, want[i].nameAlg) << std::hex << slot.index;
    EXPECT_EQ((p.objectAttributes & TPMA_OBJECT_USERWITHAUTH) != 0, want[i].userWithAuth) << std::hex << slot.index;
    EXPECT_EQ(slot.lowRange, !want[i].userWithAuth);
    EXPECT_EQ(p.authPolicy.size, p.nameAlg == TPM2_ALG_SHA384 ? 48 : 32) << std::hex << slot.index;
  }
}

}  // namespace
}  // namespace qseal
