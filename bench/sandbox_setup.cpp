// Start-up benchmark helper: applies the sandbox as the host does at start,
// in this fresh process, and prints how long that took in microseconds (or
// -1 when the filter did not load). The host itself can report nothing.
#include <chrono>
#include <cstdio>

#include "sandbox.h"

int main() {
  const auto t0 = std::chrono::steady_clock::now();
  qseal::Sandbox sandbox(qseal::planSandbox(qseal::sandboxInputs(
      "device:/dev/tpmrm0", "/nonexistent/quorvel-bench-store", "/nonexistent/cache/quorvel-seal", "")));
  sandbox.apply();
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.1f %d\n", sandbox.state().seccomp ? us : -1.0, sandbox.state().landlockAbi);
  return 0;
}
