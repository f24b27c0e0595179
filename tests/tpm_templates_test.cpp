// Which public areas the host takes for its own keys: a key made from the
// attestation template is never taken for a session or computer key, nor
// the other way round, and nothing near either passes.
#include "keys/tpm_templates.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qseal {
namespace {

TPM2B_PUBLIC withPoint(TPM2B_PUBLIC t) {
  t.publicArea.unique.ecc.x.size = t.publicArea.unique.ecc.y.size = 32;
  t.publicArea.unique.ecc.x.buffer[0] = t.publicArea.unique.ecc.y.buffer[0] = 7;
  return t;
}

TEST(TpmTemplates, EachKindOfKeyIsOnlyItself) {
  struct Case {
    const char* name;
    std::function<void(TPMT_PUBLIC&)> change;
    bool attestationKey, key;  // what each kind's check says of the attestation template so changed
  };
  const std::vector<Case> cases = {
      {"the attestation template", [](TPMT_PUBLIC&) {}, true, false},
      {"restricted cleared: the key template", [](TPMT_PUBLIC& p) { p.objectAttributes &= ~TPMA_OBJECT_RESTRICTED; },
       false, true},
      {"with an authPolicy",
       [](TPMT_PUBLIC& p) {
         p.authPolicy.size = 32;
         p.authPolicy.buffer[0] = 1;
       },
       false, false},
      {"adminWithPolicy", [](TPMT_PUBLIC& p) { p.objectAttributes |= TPMA_OBJECT_ADMINWITHPOLICY; }, false, false},
      {"decrypt as well", [](TPMT_PUBLIC& p) { p.objectAttributes |= TPMA_OBJECT_DECRYPT; }, false, false},
      {"under dictionary-attack protection", [](TPMT_PUBLIC& p) { p.objectAttributes &= ~TPMA_OBJECT_NODA; }, false,
       false},
      {"not fixedTPM", [](TPMT_PUBLIC& p) { p.objectAttributes &= ~TPMA_OBJECT_FIXEDTPM; }, false, false},
      {"P-384", [](TPMT_PUBLIC& p) { p.parameters.eccDetail.curveID = TPM2_ECC_NIST_P384; }, false, false},
      {"SHA-384 names", [](TPMT_PUBLIC& p) { p.nameAlg = TPM2_ALG_SHA384; }, false, false},
      {"no scheme", [](TPMT_PUBLIC& p) { p.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL; }, false, false},
      {"ECDSA over SHA-384",
       [](TPMT_PUBLIC& p) { p.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA384; }, false, false},
      {"no point", [](TPMT_PUBLIC& p) { p.unique.ecc.x.size = 0; }, false, false},
  };
  for (const Case& c : cases) {
    TPM2B_PUBLIC t = withPoint(attestationKeyTemplate());
    c.change(t.publicArea);
    EXPECT_EQ(isOurAttestationKey(t.publicArea), c.attestationKey) << c.name;
    EXPECT_EQ(isOurKey(t.publicArea), c.key) << c.name;
  }
  EXPECT_FALSE(isOurAttestationKey(parentTemplate().publicArea));
}

}  // namespace
}  // namespace qseal
