// One reading of a TCTI string: the parser over every spelling the loader
// takes, and the host's own --sandbox-plan beside the installer's --check
// words for the same strings, which must tell one story.
#include "keys/tcti_route.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using Kind = TctiRoute::Kind;
using Wait = TctiRoute::Wait;

struct Spelling {
  std::string tcti;
  Kind kind;
  std::string name;
  std::string library;
  int pcapLayers;
  std::string endpoint;
  std::optional<std::uint16_t> port;
  bool managed;
  Wait wait;
  bool sandboxed;
};

const Spelling kSpellings[] = {
    {"device:/dev/tpmrm0", Kind::device, "device", "libtss2-tcti-device.so.0", 0, "/dev/tpmrm0", {}, true, Wait::timeout, true},
    {"device", Kind::device, "device", "libtss2-tcti-device.so.0", 0, "/dev/tpm0", {}, false, Wait::timeout, true},
    {"libtss2-tcti-device.so.0:/dev/tpm1", Kind::device, "device", "libtss2-tcti-device.so.0", 0, "/dev/tpm1", {}, false, Wait::timeout, true},
    {"/usr/lib/x86_64-linux-gnu/libtss2-tcti-device.so.0:/dev/tpmrm0", Kind::device, "device",
     "/usr/lib/x86_64-linux-gnu/libtss2-tcti-device.so.0", 0, "/dev/tpmrm0", {}, true, Wait::timeout, true},
    {"swtpm:path=/run/t/s", Kind::unixSocket, "swtpm", "libtss2-tcti-swtpm.so.0", 0, "/run/t/s", {}, false, Wait::socket, true},
    {"libtss2-tcti-swtpm.so.0:path=/run/t/s", Kind::unixSocket, "swtpm", "libtss2-tcti-swtpm.so.0", 0, "/run/t/s", {}, false, Wait::socket, true},
    {"swtpm:path=/run/t/s,other=1", Kind::unixSocket, "swtpm", "libtss2-tcti-swtpm.so.0", 0, "/run/t/s", {}, false, Wait::socket, true},
    {"swtpm", Kind::tcp, "swtpm", "libtss2-tcti-swtpm.so.0", 0, "", 2321, false, Wait::socket, true},
    {"mssim:host=localhost,port=4000", Kind::tcp, "mssim", "libtss2-tcti-mssim.so.0", 0, "", 4000, false, Wait::socket, true},
    {"mssim:tcp://127.0.0.1:5000", Kind::tcp, "mssim", "libtss2-tcti-mssim.so.0", 0, "", 5000, false, Wait::socket, true},
    {"tabrmd", Kind::tabrmd, "tabrmd", "libtss2-tcti-tabrmd.so.0", 0, "", {}, true, Wait::timeout, true},
    {"tabrmd:bus_name=x,bus_type=session", Kind::tabrmd, "tabrmd", "libtss2-tcti-tabrmd.so.0", 0, "", {}, true, Wait::timeout, true},
    {"pcap:swtpm:path=/s", Kind::unixSocket, "swtpm", "libtss2-tcti-swtpm.so.0", 1, "/s", {}, false, Wait::socket, true},
    {"libtss2-tcti-pcap.so.0:pcap:device:/dev/tpmrm0", Kind::device, "device", "libtss2-tcti-device.so.0", 2, "/dev/tpmrm0", {}, true, Wait::timeout, true},
    {"cmd:tpm2-abrmd", Kind::runsPrograms, "cmd", "libtss2-tcti-cmd.so.0", 0, "", {}, false, Wait::unbounded, false},
    // A TCTI of no known route runs unconfined only when its library opens:
    // Debian's libtpms TCTI is a package of its own, which may be installed.
    {"libtpms:/state", Kind::unknown, "libtpms", "libtss2-tcti-libtpms.so.0", 0, "", {}, false, Wait::unbounded,
     dlopen("libtss2-tcti-libtpms.so.0", RTLD_NOW) == nullptr},
    {"/opt/my-tcti.so:x", Kind::unknown, "my-tcti", "/opt/my-tcti.so", 0, "", {}, false, Wait::unbounded, true},
    {std::string(QSEAL_CHILD_FIRST_TCTI) + ":x", Kind::unknown, "libchild-first-tcti", QSEAL_CHILD_FIRST_TCTI, 0, "", {},
     false, Wait::unbounded, false},
    // Misspellings load nothing: confined, with nothing to allow.
    {"swtmp:path=/run/t/s", Kind::unknown, "swtmp", "libtss2-tcti-swtmp.so.0", 0, "", {}, false, Wait::unbounded, true},
    {" swtpm:path=/run/t/s", Kind::unknown, " swtpm", " swtpm", 0, "", {}, false, Wait::unbounded, true},
};

TEST(TctiRoute, ReadsEverySpellingTheLoaderTakes) {
  for (const Spelling& s : kSpellings) {
    SCOPED_TRACE(s.tcti);
    const TctiRoute route = parseTcti(s.tcti);
    EXPECT_EQ(route.kind, s.kind);
    EXPECT_EQ(route.name, s.name);
    EXPECT_EQ(route.library, s.library);
    EXPECT_EQ(route.pcapLayers, s.pcapLayers);
    EXPECT_EQ(route.libraries.size(), static_cast<std::size_t>(s.pcapLayers) + 1);
    EXPECT_EQ(route.libraries.back(), s.library);
    EXPECT_EQ(route.endpoint, s.endpoint);
    EXPECT_EQ(route.port, s.port);
    EXPECT_EQ(route.behindResourceManager, s.managed);
    EXPECT_EQ(route.wait, s.wait);
  }
  EXPECT_EQ(parseTcti("").kind, Kind::unknown);
  EXPECT_EQ(parseTcti("pcap:").libraries, std::vector<std::string>{"libtss2-tcti-pcap.so.0"});
  EXPECT_EQ(parseTcti("mssim:port=x").port, std::nullopt);
  // What the loader is handed for the first layer.
  EXPECT_TRUE(parseTcti("pcap:swtpm:path=/s").firstByShortName);
  EXPECT_EQ(parseTcti("pcap:swtpm:path=/s").firstConf, std::optional<std::string>("swtpm:path=/s"));
  EXPECT_EQ(parseTcti("swtpm").firstConf, std::nullopt);
  EXPECT_EQ(parseTcti("device:").firstConf, std::optional<std::string>(""));
  EXPECT_FALSE(parseTcti("libtss2-tcti-device.so.0:/dev/tpm0").firstByShortName);
  EXPECT_FALSE(parseTcti("/opt/my-tcti.so").firstByShortName);
}

std::map<std::string, std::vector<std::string>> fields(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) out[line.substr(0, colon)].push_back(line.substr(colon + 2));
  }
  return out;
}

// The host's plan and the installer's words, for the same string: the
// route the host names is the route the installer prints, and where the
// host is confined the installer never says it runs without a sandbox.
TEST(TctiRoute, TheHostsPlanAndTheInstallersWordsAgree) {
  const std::string script = std::string(QSEAL_SOURCE_DIR) + "/scripts/install-host";
  for (const Spelling& s : kSpellings) {
    SCOPED_TRACE(s.tcti);
    // A socket that is not there: no host reaches a TPM here, and none waits for one.
    // The installer starts the host, which makes its folders: in a home of the test's.
    testing::TempDir home;
    testing::EnvChanges env{{"QUORVEL_SEAL_TCTI", s.tcti}, {"QUORVEL_SEAL_SANDBOX", std::nullopt},
                            {"HOME", home.path()},         {"QUORVEL_SEAL_HOME", std::nullopt},
                            {"XDG_DATA_HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt},
                            {"XDG_RUNTIME_DIR", home / "run"}};
    const testing::HostRun plan = testing::runHost("", {"--sandbox-plan"}, env);
    ASSERT_EQ(plan.status, 0) << plan.err;
    const auto got = fields(plan.out);
    ASSERT_EQ(got.count("route"), 1u) << plan.out;
    EXPECT_EQ(got.at("route").front(), routeWord(s.kind));
    EXPECT_EQ(got.at("tcti").front(), s.name);
    EXPECT_EQ(got.at("pcap-layers").front(), std::to_string(s.pcapLayers));
    EXPECT_EQ(got.at("sandbox").front().starts_with("on"), s.sandboxed) << got.at("sandbox").front();
    ASSERT_FALSE(got.at("open").empty());

    const std::string program =
        "import importlib.machinery, importlib.util, sys\n"
        "loader = importlib.machinery.SourceFileLoader('install_host', sys.argv[1])\n"
        "found = importlib.util.spec_from_loader('install_host', loader)\n"
        "m = importlib.util.module_from_spec(found); loader.exec_module(m)\n"
        "m.check_confinement(m.Report(), [sys.argv[2]])\n";
    const testing::HostRun check =
        testing::runHost("", {"-c", program, script, QSEAL_BINARY}, env, "/usr/bin/python3");
    ASSERT_EQ(check.status, 0) << check.err;
    const std::string said = std::string("on the ") + routeWord(s.kind) + " route (" + s.name + "): " +
                             (s.sandboxed ? "on" : "off");
    EXPECT_NE(check.out.find(said), std::string::npos) << check.out;
    for (const std::string& open : got.at("open"))
      EXPECT_NE(check.out.find("open: " + open), std::string::npos) << check.out;
    // The running host's own status line says the same as its plan.
    const bool confined = check.out.find("(confined)") != std::string::npos;
    EXPECT_EQ(confined, s.sandboxed) << check.out;
    EXPECT_EQ(check.out.find("knows no sandbox"), std::string::npos) << check.out;
  }
}

}  // namespace
}  // namespace qseal
