// The host never writes to its standard error, whatever the TCTI it is told
// to use and whatever that library, its dependencies or a child it starts
// print there: no one reads it, and a browser may show or log it. Nor does
// anything but the host's frames reach its standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using testing::EnvChanges;
using testing::HostRun;
using testing::TempDir;

TEST(HostStderrTest, NoTctiReachesStandardErrorInAnyMode) {
  TempDir dir;
  // No D-Bus daemon anywhere this host could reach: tabrmd fails through
  // GLib's log handler, which writes to fd 2.
  const std::string noBus = "unix:path=" + (dir / "no-bus");
  const std::vector<std::string> tctis{
      "tabrmd",
      "tabrmd:bus_type=session",
      "tabrmd:bus_name=com.example.nothing,bus_type=system",
      // A child that ends without a word, in either order against the
      // host's first command (as it happens; before it; after reading it).
      "cmd:sh -c 'echo child noise >&2; exit 3'",
      std::string(QSEAL_CHILD_FIRST_TCTI) + ":echo child noise >&2; exit 3",
      "cmd:head -c 10 >/dev/null; echo child noise >&2; exit 3",
      "pcap:device:" + (dir / "tpmrm0"),
      "mssim:host=127.0.0.1,port=1",
      "swtpm:path=" + (dir / "none"),
      "device:" + (dir / "tpmrm0"),
      "no-such-tcti:x",
  };
  const std::string create = R"({"id":2,"op":"create","site":"https://a.example"})";
  for (const std::string& tcti : tctis) {
    const EnvChanges env{{"QUORVEL_SEAL_TCTI", tcti},
                         {"QUORVEL_SEAL_HOME", dir / "store"},
                         {"XDG_RUNTIME_DIR", dir.path()},
                         {"DBUS_SESSION_BUS_ADDRESS", noBus},
                         {"DBUS_SYSTEM_BUS_ADDRESS", noBus},
                         {"TCTI_PCAP_FILE", dir / "capture.pcap"},
                         {"TSS2_LOG", "all+trace"},
                         {"G_MESSAGES_DEBUG", "all"}};
    const HostRun channel =
        testing::runHost(testing::frame(R"({"id":1,"op":"hello"})") + testing::frame(create), {}, env);
    EXPECT_EQ(channel.status, 0) << tcti;
    const std::vector<std::string> answers = testing::unframe(channel.out);
    ASSERT_EQ(answers.size(), 2u) << tcti;
    EXPECT_NE(answers[0].find("\"chip\":false"), std::string::npos) << tcti << answers[0];
    EXPECT_NE(answers[1].find("\"no_chip\""), std::string::npos) << tcti << answers[1];
    EXPECT_EQ(channel.err, "") << tcti;

    const HostRun self = testing::runHost("", {"--self-test"}, env);
    EXPECT_EQ(self.status, 1) << tcti;
    EXPECT_NE(self.out.find(": no\n"), std::string::npos) << tcti << self.out;
    EXPECT_EQ(self.err, "") << tcti;
  }
}

}  // namespace
}  // namespace qseal
