// Start-up benchmark helper: does what the host does before its sandbox
// (reads its configuration, names its store root), then times the sandbox's
// plan and set-up as the host makes them, in this fresh process, and prints
// the microseconds (-1 when the filter did not load), the Landlock ABI, a
// value that keeps the store root's naming, and the plan's share.
// The host itself can report nothing. Usage: sandbox-setup STORE CACHE RUNTIME
#include <chrono>
#include <cstdio>
#include <string>

#include "keys/tpm_key_service.h"
#include "sandbox.h"
#include "store.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string tcti = qseal::tctiFromEnvironment();
  const std::string root = argv[1];
  const std::string ignored = qseal::SealStore::defaultRoot();
  const auto t0 = std::chrono::steady_clock::now();
  qseal::Sandbox sandbox(qseal::planSandbox(qseal::sandboxInputs(tcti, root, argv[2], argv[3])));
  const auto t1 = std::chrono::steady_clock::now();
  sandbox.apply();
  const auto t2 = std::chrono::steady_clock::now();
  const double us = std::chrono::duration<double, std::micro>(t2 - t0).count();
  const double plan = std::chrono::duration<double, std::micro>(t1 - t0).count();
  // Then the plan's share, for finding where the time goes.
  std::printf("%.1f %d %zu %.1f\n", sandbox.state().seccomp ? us : -1.0, sandbox.state().landlockAbi, ignored.size(),
              plan);
  return 0;
}
