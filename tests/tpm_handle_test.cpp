// TpmHandle on a bare TPM, where an object outlives the connection that
// loaded it: a handle ends its object as made, once, and only on the
// connection it was made on; a handle moved from, or from a connection
// since closed, sends nothing.
#include <gtest/gtest.h>
#include <tss2/tss2_esys.h>

#include <memory>
#include <utility>
#include <vector>

#include "keys/tpm_link.h"
#include "keys/tpm_tcti.h"
#include "keys/tpm_templates.h"
#include "support/esys_direct.h"
#include "support/swtpm.h"

namespace qseal {
namespace {

using testing::Swtpm;

class TpmHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSEAL_REQUIRE_SWTPM();
    tpm = std::make_unique<Swtpm>();
    link = std::make_unique<TpmLink>(tpm->tcti(), kTpmAnswerLimit);
  }
  ESYS_TR primary() {
    ESYS_TR handle = ESYS_TR_NONE;
    EXPECT_EQ(testing::createOwnerPrimary(link->esys(), parentTemplate(), handle), TSS2_RC_SUCCESS);
    return handle;
  }
  std::size_t loaded() {
    std::vector<TPM2_HANDLE> handles;
    EXPECT_EQ(testing::transientObjects(link->esys(), handles), TSS2_RC_SUCCESS);
    return handles.size();
  }
  std::unique_ptr<Swtpm> tpm;
  std::unique_ptr<TpmLink> link;
};

TEST_F(TpmHandleTest, EndsItsObjectAsMadeOnceAndNeverFromAClosedConnection) {
  using End = TpmHandle::End;
  {
    TpmHandle made(*link, primary(), End::flush);
    TpmHandle taken(std::move(made));
    EXPECT_FALSE(made.held());
    EXPECT_TRUE(taken.held());
    EXPECT_EQ(made.reset(), TSS2_RC_SUCCESS);
    EXPECT_EQ(loaded(), 1u) << "a handle moved from ended the object";
  }
  EXPECT_EQ(loaded(), 0u) << "the handle that took it did not flush it";

  TpmHandle named(*link, primary(), End::close);
  named.reset();
  EXPECT_EQ(loaded(), 1u) << "a close sent a flush";

  // Assigning ends what the handle held, as made.
  TpmHandle replaced(*link, primary(), End::flush);
  ASSERT_EQ(loaded(), 2u);
  replaced = TpmHandle(*link, primary(), End::close);
  EXPECT_EQ(loaded(), 2u) << "the replaced object was not flushed";
  EXPECT_EQ(replaced.end(End::flush), TSS2_RC_SUCCESS);
  EXPECT_EQ(loaded(), 1u);

  // Another program may hold this handle now: a handle of a closed
  // connection sends nothing, there or on the next one.
  TpmHandle old(*link, primary(), End::flush);
  ASSERT_EQ(loaded(), 2u);
  link->close();
  EXPECT_FALSE(old.held());
  // ESAPI numbers its objects afresh on each context: the next object may
  // well carry the old handle's number.
  TpmHandle next(*link, primary(), End::close);
  EXPECT_FALSE(old.held());
  ASSERT_EQ(loaded(), 3u);
  EXPECT_EQ(old.reset(), TSS2_RC_SUCCESS);
  EXPECT_EQ(loaded(), 3u) << "a handle of a closed connection sent a flush";
  EXPECT_TRUE(next.held());
}

}  // namespace
}  // namespace qseal
