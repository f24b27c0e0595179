#include <cstring>
#include <memory>

#include "channel.h"
#include "helper.h"
#include "keys/tpm_key_service.h"
#include "store.h"

int main(int argc, char** argv) {
  // Nothing here opens the TPM or touches the store: a browser may start one
  // host per message, and the first request decides what work is needed.
  auto store = std::make_shared<qseal::SealStore>(qseal::SealStore::defaultRoot(),
                                                  qseal::makeTpmKeyService(qseal::tctiFromEnvironment()));
  const qseal::Helper helper{store, qseal::systemSeconds};
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], "--self-test") == 0) return qseal::selfTest(helper, 1);
  qseal::runChannel(helper, 0, 1);
  return 0;
}
