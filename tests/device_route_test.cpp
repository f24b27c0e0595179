#include <gtest/gtest.h>

#include "support/device_tpm.h"
#include "support/host_process.h"

namespace qseal {
namespace {
using nlohmann::json;
using testing::DeviceTpm;

TEST(DeviceRouteTest, Smoke) {
  QSEAL_REQUIRE_DEVICE_FIXTURE();
  DeviceTpm tpm;
  testing::TempDir dir;
  testing::StartOptions o;
  o.launcher = tpm.enter();
  testing::EnvChanges env = DeviceTpm::hostEnv();
  env["QUORVEL_SEAL_HOME"] = dir / "store";
  testing::LiveHost host(env, QSEAL_BINARY, o);
  json hello = host.call({{"id", 1}, {"op", "hello"}});
  EXPECT_EQ(hello.value("chip", false), true) << hello.dump();
  json made = host.call({{"id", 2}, {"op", "create"}, {"site", "https://app.example.com"}});
  EXPECT_EQ(made.value("ok", false), true) << made.dump() << host.err();
  EXPECT_EQ(host.finish(), 0);
  auto s = tpm.stats();
  std::cerr << s.opensTpm0 << " " << s.opensTpmrm0 << " " << s.commands << "\n";
}

}  // namespace
}  // namespace qseal
