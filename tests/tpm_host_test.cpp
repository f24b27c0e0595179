// The real host binary on a private swtpm, reached directly and through a
// resource manager (tpm2-abrmd) as on a real machine: what only a process
// shows (the self-test status, a quiet stderr, recovery after the TPM dies)
// and that its key files are the standard ones that tpm2-openssl reads.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <tss2/tss2_esys.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec.h"
#include "keys/tpm_key_file.h"
#include "keys/tpm_key_service.h"
#include "keys/tpm_tcti.h"
#include "keys/tpm_templates.h"
#include "sandbox.h"
#include "store.h"
#include "support/es256.h"
#include "support/esys_direct.h"
#include "support/host_process.h"
#include "support/resource_manager.h"
#include "support/swtpm.h"
#include "support/temp_dir.h"
#include "support/tpm_mux.h"

namespace qseal {
namespace {

using nlohmann::json;
using testing::EnvChanges;
using testing::es256VerifiesJwk;
using testing::HostRun;
using testing::ResourceManager;
using testing::startTpm;
using testing::TempDir;
using testing::TestTpm;
using testing::TpmRoute;
using testing::transientObjects;

constexpr const char* kSite = "https://app.example.com";

std::string frames(const std::vector<json>& requests) {
  std::string out;
  for (const json& r : requests) out += testing::frame(r.dump());
  return out;
}

std::vector<json> answers(const HostRun& run) {
  std::vector<json> out;
  for (const std::string& body : testing::unframe(run.out)) out.push_back(json::parse(body));
  return out;
}

Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

// The public key of a P-256 JWK, for comparison with what tpm2-openssl reads.
EVP_PKEY* keyFromJwk(const json& jwk) {
  const auto x = testing::b64urlDecodeIndependently(jwk.at("x").get<std::string>());
  const auto y = testing::b64urlDecodeIndependently(jwk.at("y").get<std::string>());
  if (x.size() != 32 || y.size() != 32) return nullptr;
  Bytes point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
    pkey = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return pkey;
}

std::string dpopInput(const json& jwk, std::int64_t iat) {
  json header = {{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", jwk}};
  json claims = {{"jti", "tpm-host-test-1"}, {"htm", "POST"}, {"htu", std::string(kSite) + "/token"}, {"iat", iat}};
  return Codec::toB64url(header.dump()) + "." + Codec::toB64url(claims.dump());
}

std::int64_t nowSeconds() { return static_cast<std::int64_t>(time(nullptr)); }

class TpmHostTest : public ::testing::TestWithParam<TpmRoute> {
 protected:
  void SetUp() override {
    QSEAL_REQUIRE_ROUTE(GetParam());
    chip = startTpm(GetParam());
  }

  // TSS2_LOG asks tpm2-tss for every line it can write: the host must still
  // write nothing to stderr.
  EnvChanges env() const {
    EnvChanges e = chip->env();
    e["QUORVEL_SEAL_TCTI"] = chip->tcti();
    e["QUORVEL_SEAL_HOME"] = dir / "store";
    e["XDG_RUNTIME_DIR"] = dir / "run";
    e["TSS2_LOG"] = "all+trace";
    return e;
  }

  HostRun run(const std::vector<json>& requests) {
    HostRun r = testing::runHost(frames(requests), {}, env());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    return r;
  }

  json create() {
    auto out = answers(run({{{"id", 1}, {"op", "create"}, {"site", kSite}}}));
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? json() : out[0];
  }

  std::string recordBlob(const std::string& kid) {
    return json::parse(testing::readText(dir / ("store/keys/" + kid + ".json"))).at("blob").get<std::string>();
  }
  std::string computerKeyFile() { return SealStore(dir / "store", nullptr).computerKeyPath(kSite); }

  void SetUpDirs() { mkdir((dir / "run").c_str(), 0700); }

  TempDir dir;
  std::unique_ptr<TestTpm> chip;
};

TEST_P(TpmHostTest, HelloAndSelfTestReportWhetherTheTpmAnswers) {
  SetUpDirs();
  struct Case {
    std::string name;
    std::string tcti;
    bool chip;
  };
  const std::vector<Case> cases = {
      {"reachable", chip->tcti(), true},
      {"no socket", "swtpm:path=" + (dir / "none"), false},
      {"unknown TCTI", "no-such-tcti:x", false},
      {"device missing", "device:" + (dir / "tpmrm0"), false},
  };
  for (const Case& c : cases) {
    EnvChanges e = env();
    e["QUORVEL_SEAL_TCTI"] = c.tcti;
    HostRun hello = testing::runHost(frames({{{"id", 7}, {"op", "hello"}}}), {}, e);
    auto out = answers(hello);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].value("chip", !c.chip), c.chip) << c.name;
    EXPECT_EQ(out[0].value("ok", false), true) << c.name;
    EXPECT_EQ(hello.err, "") << c.name;
    HostRun self = testing::runHost("", {"--self-test"}, e);
    EXPECT_EQ(self.status, c.chip ? 0 : 1) << c.name;
    EXPECT_NE(self.out.find(c.chip ? ": yes\n" : ": no\n"), std::string::npos) << c.name << self.out;
    EXPECT_EQ(self.err, "") << c.name;
  }
}

// Each step in its own process, as a browser may run them; the second and
// later processes find the parent's saved context.
TEST_P(TpmHostTest, CreateSignForgetEndToEnd) {
  SetUpDirs();
  json made = create();
  ASSERT_EQ(made.value("ok", false), true) << made.dump();
  const std::string kid = made.at("kid");
  const json jwk = made.at("jwk");
  const json seal = made.at("seal");
  const std::string statement = std::string("quorvel-seal-v1\n") + kSite + "\n" + made.at("browserKey").get<std::string>() +
                                "\n" + std::to_string(seal.at("iat").get<std::int64_t>());
  EXPECT_TRUE(es256VerifiesJwk(seal.at("ck"), statement, seal.at("sig")));
  EXPECT_EQ(testing::modeOf(parentCachePath(dir / "run", chip->tcti())), 0600u) << "the parent is cached";

  const std::string input = dpopInput(jwk, nowSeconds());
  auto out = answers(run({{{"id", 2}, {"op", "sign"}, {"site", kSite}, {"kid", kid}, {"input", input}},
                          {{"id", 3}, {"op", "forget"}, {"site", kSite}, {"kid", kid}},
                          {{"id", 4}, {"op", "sign"}, {"site", kSite}, {"kid", kid}, {"input", input}}}));
  ASSERT_EQ(out.size(), 3u);
  ASSERT_EQ(out[0].value("ok", false), true) << out[0].dump();
  EXPECT_TRUE(es256VerifiesJwk(jwk, input, out[0].at("sig")));
  EXPECT_EQ(out[1].value("ok", false), true) << out[1].dump();
  EXPECT_EQ(out[2].value("error", ""), "unknown_key");

  // The same site's computer key again: restored, not replaced.
  json second = create();
  ASSERT_EQ(second.value("ok", false), true);
  EXPECT_EQ(second.at("seal").at("ck"), seal.at("ck"));
  EXPECT_NE(second.at("jwk"), jwk);
}

TEST_P(TpmHostTest, KeyFilesAreStandardTpmKeyFiles) {
  SetUpDirs();
  json made = create();
  ASSERT_EQ(made.value("ok", false), true);
  auto blob = Codec::fromBase64(recordBlob(made.at("kid")));
  ASSERT_TRUE(blob);
  EXPECT_TRUE(parseTpmKeyFile(*blob));
  EXPECT_TRUE(parseTpmKeyFile(readBytes(computerKeyFile())));
}

// A computer key file whose bytes will never load on this TPM (damaged, or
// made by another TPM) is replaced by a new key; the TPM's refusal of the
// bytes is not a failure of the request.
TEST_P(TpmHostTest, ComputerKeyThatNeverLoadsIsReplaced) {
  SetUpDirs();
  json first = create();
  ASSERT_EQ(first.value("ok", false), true);
  const Bytes good = readBytes(computerKeyFile());
  auto other = startTpm(GetParam());
  TempDir otherDir;
  EnvChanges otherEnv = env();
  otherEnv["QUORVEL_SEAL_TCTI"] = other->tcti();
  otherEnv["QUORVEL_SEAL_HOME"] = otherDir / "store";
  otherEnv["XDG_RUNTIME_DIR"] = std::nullopt;
  auto made = answers(testing::runHost(frames({{{"id", 1}, {"op", "create"}, {"site", kSite}}}), {}, otherEnv));
  ASSERT_EQ(made.size(), 1u);
  const Bytes foreign = readBytes(SealStore(otherDir / "store", nullptr).computerKeyPath(kSite));
  ASSERT_FALSE(foreign.empty());
  Bytes damaged = good;
  damaged[damaged.size() - 10] ^= 0x01;  // inside the private area: the TPM's integrity check
  const std::vector<std::pair<std::string, Bytes>> cases = {{"damaged", damaged}, {"other TPM", foreign}};
  for (const auto& [name, bytes] : cases) {
    writeBytes(computerKeyFile(), bytes);
    json again = create();
    ASSERT_EQ(again.value("ok", false), true) << name << again.dump();
    EXPECT_NE(again.at("seal").at("ck"), first.at("seal").at("ck")) << name;
    EXPECT_NE(readBytes(computerKeyFile()), bytes) << name;
    EXPECT_TRUE(parseTpmKeyFile(readBytes(computerKeyFile()))) << name;
  }
}

// swtpm has three object slots and no resource manager: whatever a host
// loads, on any path, it must flush before it exits. (Behind tpm2-abrmd the
// query sees only its own connection's objects, so there the later hosts'
// creates are what shows that nothing was left.)
TEST_P(TpmHostTest, HostLeavesNothingLoadedInTheTpm) {
  SetUpDirs();
  if (access("/usr/bin/tpm2_getcap", X_OK) != 0) GTEST_SKIP() << "no tpm2-tools";
  json made = create();
  ASSERT_EQ(made.value("ok", false), true);
  const std::string kid = made.at("kid");
  const std::string input = dpopInput(made.at("jwk"), nowSeconds());
  json wrongKey = made.at("jwk");
  wrongKey["x"] = made.at("seal").at("ck").at("x");
  auto out = answers(run({{{"id", 1}, {"op", "hello"}},
                          {{"id", 2}, {"op", "sign"}, {"site", kSite}, {"kid", kid}, {"input", input}},
                          {{"id", 3}, {"op", "sign"}, {"site", kSite}, {"kid", kid}, {"input", dpopInput(wrongKey, 1)}},
                          {{"id", 4}, {"op", "create"}, {"site", kSite}},
                          {{"id", 5}, {"op", "create"}, {"site", "https://other.example"}},
                          {{"id", 6}, {"op", "forget"}, {"site", kSite}, {"kid", kid}}}));
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[1].value("ok", false), true);
  EXPECT_EQ(out[2].value("error", ""), "wrong_key");
  EXPECT_EQ(out[4].value("ok", false), true);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(create().value("ok", false), true) << "run " << i;
  HostRun handles = testing::runHost("", {"handles-transient"}, {{"TPM2TOOLS_TCTI", chip->tcti()}},
                                     "/usr/bin/tpm2_getcap");
  ASSERT_EQ(handles.status, 0) << handles.err;
  EXPECT_EQ(handles.out.find("0x80"), std::string::npos) << handles.out;
}

// tpm2-openssl loads both files under its own owner primary: the public key
// it reads must be the one the host gave out.
TEST_P(TpmHostTest, Tpm2OpensslReadsTheKeyFiles) {
  SetUpDirs();
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl";
  json made = create();
  ASSERT_EQ(made.value("ok", false), true);
  auto blob = Codec::fromBase64(recordBlob(made.at("kid")));
  ASSERT_TRUE(blob);
  writeBytes(dir / "session.der", *blob);
  const std::vector<std::pair<std::string, json>> cases = {{dir / "session.der", made.at("jwk")},
                                                          {computerKeyFile(), made.at("seal").at("ck")}};
  for (const auto& [file, jwk] : cases) {
    HostRun r = testing::runHost("", {"pkey", "-provider", "tpm2", "-provider", "default", "-in", file, "-pubout"},
                                 {{"TPM2OPENSSL_TCTI", chip->tcti()}, {"TSS2_LOG", "all+none"}}, "/usr/bin/openssl");
    ASSERT_EQ(r.status, 0) << file << ": " << r.err;
    BIO* bio = BIO_new_mem_buf(r.out.data(), static_cast<int>(r.out.size()));
    EVP_PKEY* read = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(read, nullptr) << r.out;
    EVP_PKEY* expected = keyFromJwk(jwk);
    EXPECT_EQ(EVP_PKEY_eq(read, expected), 1) << file;
    EVP_PKEY_free(read);
    EVP_PKEY_free(expected);
  }
}

// The TPM dies under a running host and another starts on the same socket:
// the host reports no chip meanwhile and works again afterwards, with no
// restart and without ever writing to stderr.
TEST_P(TpmHostTest, HostRecoversWhenTheTpmDiesAndAnotherStarts) {
  SetUpDirs();
  json made = create();
  ASSERT_EQ(made.value("ok", false), true);
  const std::string kid = made.at("kid");
  const json jwk = made.at("jwk");
  const std::string input = dpopInput(jwk, nowSeconds());
  auto sign = [&](int id) { return json{{"id", id}, {"op", "sign"}, {"site", kSite}, {"kid", kid}, {"input", input}}; };
  // Under a sandbox that lets no new link be made (Landlock holding the
  // simulator's socket files from its ninth version on; the resource
  // manager's one bus connection) the host answers the request that finds
  // the link gone and ends, and the client's next call starts a fresh host;
  // elsewhere the same host starts its TCTI again.
  const char* off = std::getenv(kSandboxVariable);
  const bool sandboxOn = off == nullptr || std::string(off) != "off";
  // Below Landlock 9 the host holds the simulator's socket files in a root
  // of its own, where it may make a user namespace.
  const pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  const bool ownRoot = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const bool linkFinal =
      sandboxOn && (GetParam() == TpmRoute::resourceManager || landlockAbi() >= 9 || ownRoot);
  {
    // Driven by hand so that the TPM can be killed between two requests.
    auto host = std::make_unique<testing::LiveHost>(env());
    EXPECT_EQ(host->call({{"id", 1}, {"op", "hello"}}).value("chip", false), true);
    json before = host->call(sign(2));
    ASSERT_EQ(before.value("ok", false), true) << before.dump();
    chip->kill();
    EXPECT_EQ(host->call({{"id", 3}, {"op", "hello"}}).value("chip", true), false);
    // A fresh host cannot reach the TPM either: it answers and ends too.
    const json requests[] = {sign(4), {{"id", 5}, {"op", "create"}, {"site", kSite}}};
    const char* const kept[] = {"unknown_key", "no_chip"};
    for (int i = 0; i < 2; ++i) {
      if (linkFinal) {
        EXPECT_EQ(host->waitForExit(std::chrono::seconds(10)), std::optional<int>(1)) << "ended after answering";
        host = std::make_unique<testing::LiveHost>(env());
      }
      EXPECT_EQ(host->call(requests[i]).value("error", ""), linkFinal ? "chip_error" : kept[i]);
    }
    chip->start();
    if (linkFinal) {
      EXPECT_EQ(host->waitForExit(std::chrono::seconds(10)), std::optional<int>(1)) << "ended after answering";
      host = std::make_unique<testing::LiveHost>(env());
    }
    EXPECT_EQ(host->call({{"id", 6}, {"op", "hello"}}).value("chip", false), true);
    json after = host->call(sign(7));
    ASSERT_EQ(after.value("ok", false), true) << after.dump();
    EXPECT_TRUE(es256VerifiesJwk(jwk, input, after.at("sig")));
    json again = host->call({{"id", 8}, {"op", "create"}, {"site", kSite}});
    ASSERT_EQ(again.value("ok", false), true) << again.dump();
    EXPECT_EQ(again.at("seal").at("ck"), made.at("seal").at("ck")) << "same seeds: the computer key restores";
    EXPECT_EQ(host->finish(), 0);
  }
}

// The transient objects a bare TPM holds, as tpm2-tools lists them.
std::vector<std::string> transientHandles(const std::string& tcti) {
  HostRun handles = testing::runHost("", {"handles-transient"}, {{"TPM2TOOLS_TCTI", tcti}}, "/usr/bin/tpm2_getcap");
  if (handles.status != 0) throw std::runtime_error("tpm2_getcap: " + handles.err);
  std::vector<std::string> out;
  std::istringstream lines(handles.out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("0x8") != std::string::npos) out.push_back(line);
  return out;
}

// Whether the process is blocked in a system call other than the ppoll in
// which the host waits for input: with the TPM stopped, one that waits on
// the TPM. Asked for up to 10 s.
bool blockedOnTheTpm(int pid) {
  constexpr long kPpoll = 271;  // x86-64
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (in >> number && number >= 0 && number != kPpoll) {
      ::usleep(50 * 1000);  // and still there a moment later: not passing through
      std::ifstream again("/proc/" + std::to_string(pid) + "/syscall");
      long later = -1;
      if (again >> later && later == number) return true;
    }
    ::usleep(10 * 1000);
  }
  return false;
}

class BareTpmHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSEAL_REQUIRE_SWTPM();
    if (access("/usr/bin/tpm2_getcap", X_OK) != 0) GTEST_SKIP() << "no tpm2-tools";
    mkdir((dir / "run").c_str(), 0700);
  }
  EnvChanges env() const {
    return {{"QUORVEL_SEAL_TCTI", tpm.tcti()}, {"QUORVEL_SEAL_HOME", dir / "store"}, {"XDG_RUNTIME_DIR", dir / "run"}};
  }
  json call(const json& request) {
    auto out = answers(testing::runHost(testing::frame(request.dump()), {}, env()));
    return out.size() == 1 ? out[0] : json();
  }
  TempDir dir;
  testing::Swtpm tpm;
};

// A browser ends its host with a signal, or kills it. A host ended by one of
// the signals it takes lets go of what it holds in a bare TPM first; one
// killed outright leaves its objects behind, and later hosts take back the
// slots that its copies of our objects hold. Either way every later create
// succeeds (swtpm has three object slots).
TEST_F(BareTpmHostTest, HostsEndedByEachSignalLeaveLaterCreatesWorking) {
  struct Case {
    const char* name;
    int signal;
    int status;         // the host's exit status
    bool leavesNothing;  // nothing is left loaded at once
  };
  const std::vector<Case> cases = {
      {"SIGTERM", SIGTERM, 0, true},
      {"SIGINT", SIGINT, 0, true},
      {"SIGHUP", SIGHUP, 0, true},
      {"SIGKILL", SIGKILL, 128 + SIGKILL, false},
  };
  testing::StartOptions browserLike;
  browserLike.defaultSignals = true;
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {
      testing::LiveHost host(env(), QSEAL_BINARY, browserLike);
      const json made = host.call({{"id", 1}, {"op", "create"}, {"site", kSite}});
      ASSERT_EQ(made.value("ok", false), true) << c.name << made.dump();
      const json signed_ = host.call({{"id", 2}, {"op", "sign"}, {"site", kSite}, {"kid", made.at("kid")},
                                      {"input", dpopInput(made.at("jwk"), nowSeconds())}});
      ASSERT_EQ(signed_.value("ok", false), true) << c.name << signed_.dump();
      ASSERT_EQ(::kill(host.pid(), c.signal), 0);
      EXPECT_EQ(host.waitForExit(std::chrono::seconds(10)), std::optional<int>(c.status)) << c.name;
      EXPECT_EQ(host.err(), "") << c.name;
      if (c.leavesNothing) {
        EXPECT_EQ(transientHandles(tpm.tcti()), std::vector<std::string>{}) << c.name;
      }
    }
    for (int i = 0; i < 6; ++i) {
      const json again = call({{"id", 3}, {"op", "create"}, {"site", "https://site" + std::to_string(i % 2) + ".example"}});
      EXPECT_EQ(again.value("ok", false), true) << c.name << " create " << i << ": " << again.dump();
    }
    // Whatever the killed hosts left has been taken back on the way.
    EXPECT_EQ(transientHandles(tpm.tcti()), std::vector<std::string>{}) << c.name;
  }
}

// The request being served when the signal comes is answered first: here
// the TPM is stopped under a sign, the signal sent, and the TPM let go.
TEST_F(BareTpmHostTest, RequestInProgressIsAnsweredBeforeTheSignalEndsTheHost) {
  const json made = call({{"id", 1}, {"op", "create"}, {"site", kSite}});
  ASSERT_EQ(made.value("ok", false), true) << made.dump();
  const std::string input = dpopInput(made.at("jwk"), nowSeconds());
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    testing::StartOptions browserLike;
    browserLike.defaultSignals = true;
    testing::LiveHost host(env(), QSEAL_BINARY, browserLike);
    ASSERT_EQ(host.call({{"id", 2}, {"op", "hello"}}).value("chip", false), true);
    ASSERT_EQ(::kill(tpm.pid(), SIGSTOP), 0);
    host.sendRaw(testing::frame(
        json{{"id", 3}, {"op", "sign"}, {"site", kSite}, {"kid", made.at("kid")}, {"input", input}}.dump()));
    ASSERT_TRUE(blockedOnTheTpm(host.pid())) << signal;
    ::kill(host.pid(), signal);
    ::usleep(100 * 1000);
    ::kill(tpm.pid(), SIGCONT);
    const std::optional<std::string> answer = host.readFrame();
    ASSERT_TRUE(answer) << signal;
    const json signed_ = json::parse(*answer);
    EXPECT_EQ(signed_.value("ok", false), true) << signal << signed_.dump();
    EXPECT_TRUE(signed_.contains("sig") && es256VerifiesJwk(made.at("jwk"), input, signed_.at("sig"))) << signal;
    EXPECT_EQ(host.waitForExit(std::chrono::seconds(10)), std::optional<int>(0)) << signal;
    EXPECT_EQ(transientHandles(tpm.tcti()), std::vector<std::string>{}) << signal;
  }
}

// Another program on the same bare TPM: it flushes every transient object
// there (ours among them) and loads a primary of our template and a key of
// our kind under it, which take the handles ours had.
void replaceEveryObject(const std::string& tcti) {
  TctiLoader loader(tcti);
  TSS2_TCTI_CONTEXT* context = nullptr;
  ESYS_CONTEXT* esys = nullptr;
  ASSERT_EQ(loader.open(&context), TSS2_RC_SUCCESS);
  ASSERT_EQ(Esys_Initialize(&esys, context, nullptr), TSS2_RC_SUCCESS);
  std::vector<TPM2_HANDLE> handles;
  ASSERT_EQ(transientObjects(esys, handles), TSS2_RC_SUCCESS);
  for (const TPM2_HANDLE h : handles) {
    ESYS_TR object = ESYS_TR_NONE;
    ASSERT_EQ(Esys_TR_FromTPMPublic(esys, h, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &object), TSS2_RC_SUCCESS);
    ASSERT_EQ(Esys_FlushContext(esys, object), TSS2_RC_SUCCESS);
  }
  TPM2B_SENSITIVE_CREATE sensitive{};
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  TPM2B_PUBLIC parentTmpl = parentTemplate(), keyTmpl = keyTemplate();
  ESYS_TR primary = ESYS_TR_NONE, key = ESYS_TR_NONE;
  TPM2B_PUBLIC* pub = nullptr;
  TPM2B_PRIVATE* priv = nullptr;
  ASSERT_EQ(Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                               &parentTmpl, &outside, &pcrs, &primary, nullptr, nullptr, nullptr, nullptr),
            TSS2_RC_SUCCESS);
  ASSERT_EQ(Esys_Create(esys, primary, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &keyTmpl, &outside,
                        &pcrs, &priv, &pub, nullptr, nullptr, nullptr),
            TSS2_RC_SUCCESS);
  ASSERT_EQ(Esys_Load(esys, primary, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, priv, pub, &key), TSS2_RC_SUCCESS);
  Esys_Free(pub);
  Esys_Free(priv);
  Esys_Finalize(&esys);  // what it loaded stays: no resource manager
  TctiLoader::close(&context);
}

// A signature that does not verify never goes out. A host on a TPM shared
// with another program, without a resource manager, finds its objects
// flushed and others of the same kinds at their handles between two of its
// requests: the TPM then signs with the other program's key. Every answer
// must be either ok with a signature by the key it names, or an error.
TEST_F(BareTpmHostTest, NoAnswerCarriesASignatureThatDoesNotVerify) {
  testing::TpmMux mux(tpm);
  EnvChanges e = env();
  e["QUORVEL_SEAL_TCTI"] = mux.tcti();
  testing::LiveHost host(e);
  const json made = host.call({{"id", 1}, {"op", "create"}, {"site", kSite}});
  ASSERT_EQ(made.value("ok", false), true) << made.dump();
  const std::string input = dpopInput(made.at("jwk"), nowSeconds());
  const json signRequest = {{"id", 2}, {"op", "sign"}, {"site", kSite}, {"kid", made.at("kid")}, {"input", input}};
  const json createRequest = {{"id", 3}, {"op", "create"}, {"site", kSite}};
  struct Case {
    const char* name;
    const json& warmUp;  // leaves the key under test loaded
    const json& request;
  };
  const std::vector<Case> cases = {
      {"sign with the session key", signRequest, signRequest},
      {"seal with the computer key", createRequest, createRequest},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(host.call(c.warmUp).value("ok", false), true) << c.name;
      replaceEveryObject(mux.tcti());
      if (HasFatalFailure()) return;
      const json answer = host.call(c.request);
      EXPECT_EQ(answer.value("ok", false), true) << c.name << " round " << round << ": " << answer.dump();
      if (!answer.value("ok", false)) continue;
      if (c.request.at("op") == "sign") {
        EXPECT_TRUE(es256VerifiesJwk(made.at("jwk"), input, answer.at("sig"))) << c.name << " round " << round;
      } else {
        const json& seal = answer.at("seal");
        const std::string statement = std::string("quorvel-seal-v1\n") + kSite + "\n" +
                                      answer.at("browserKey").get<std::string>() + "\n" +
                                      std::to_string(seal.at("iat").get<std::int64_t>());
        EXPECT_TRUE(es256VerifiesJwk(seal.at("ck"), statement, seal.at("sig"))) << c.name << " round " << round;
        EXPECT_EQ(seal.at("ck"), made.at("seal").at("ck")) << c.name;
      }
    }
  }
  EXPECT_EQ(host.finish(), 0);
}

// A TPM that stops answering (here: the test's own swtpm stopped by its pid)
// costs the request in progress one bounded wait and "chip_error" (or, for
// "hello", no TPM), never the host: once the TPM answers again, so does the
// host. The bound is lowered for the test; the host's own is about a minute.
TEST_F(BareTpmHostTest, AStalledTpmCostsTheRequestInProgressOneBoundedWait) {
  using namespace std::chrono;
  constexpr milliseconds kBound{1500};
  EnvChanges e = env();
  e["QUORVEL_SEAL_TPM_WAIT_MS"] = std::to_string(kBound.count());
  testing::LiveHost host(e);
  const json made = host.call({{"id", 1}, {"op", "create"}, {"site", kSite}});
  ASSERT_EQ(made.value("ok", false), true) << made.dump();
  const std::string input = dpopInput(made.at("jwk"), nowSeconds());
  const json sign = {{"id", 2}, {"op", "sign"}, {"site", kSite}, {"kid", made.at("kid")}, {"input", input}};
  struct Case {
    const char* name;
    json request;
    std::string error;  // empty: an ok answer with "chip" false
  };
  // A create's first command is the availability query: no answer within
  // the bound is no TPM.
  const std::vector<Case> cases = {
      {"warm sign", sign, "chip_error"},
      {"create", {{"id", 3}, {"op", "create"}, {"site", kSite}}, "no_chip"},
      {"hello", {{"id", 4}, {"op", "hello"}}, ""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(host.call(sign).value("ok", false), true) << c.name << ": the host before the stall";
    ASSERT_EQ(::kill(tpm.pid(), SIGSTOP), 0);
    const auto t0 = steady_clock::now();
    json answer;
    try {
      answer = host.call(c.request);
    } catch (const testing::HostHung&) {
      ::kill(tpm.pid(), SIGCONT);
      FAIL() << c.name << ": no answer while the TPM was stalled";
    }
    const auto waited = steady_clock::now() - t0;
    ::kill(tpm.pid(), SIGCONT);
    if (c.error.empty()) {
      EXPECT_EQ(answer.value("ok", false), true) << c.name << answer.dump();
      EXPECT_EQ(answer.value("chip", true), false) << c.name << answer.dump();
    } else {
      EXPECT_EQ(answer.value("error", ""), c.error) << c.name << answer.dump();
    }
    EXPECT_GE(waited, kBound) << c.name << ": gave up before the bound";
    EXPECT_LT(waited, kBound + seconds(8)) << c.name;
    const json after = host.call(sign);
    ASSERT_EQ(after.value("ok", false), true) << c.name << ": after the stall " << after.dump();
    EXPECT_TRUE(es256VerifiesJwk(made.at("jwk"), input, after.at("sig"))) << c.name;
  }
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(host.err(), "");
}

// The self-test is a diagnostic: it must not hang on a TPM that does not
// answer, whether the TCTI's wait is one the host bounds (a stalled swtpm)
// or not (a command that never answers on its pipes). Past its bound it
// prints the one "no" line and nothing else, and exits 1.
TEST_F(BareTpmHostTest, SelfTestGivesUpOnATpmThatDoesNotAnswer) {
  using namespace std::chrono;
  constexpr milliseconds kBound{1500};
  struct Case {
    const char* name;
    std::string tcti;
    bool stallTpm;
  };
  const std::vector<Case> cases = {
      {"stalled swtpm", tpm.tcti(), true},
      {"TCTI that never answers", "cmd:sleep 6", false},
  };
  for (const Case& c : cases) {
    EnvChanges e = env();
    e["QUORVEL_SEAL_TCTI"] = c.tcti;
    e["QUORVEL_SEAL_TPM_WAIT_MS"] = std::to_string(kBound.count());
    if (c.stallTpm) {
      ASSERT_EQ(::kill(tpm.pid(), SIGSTOP), 0);
    }
    const auto t0 = steady_clock::now();
    HostRun self;
    try {
      self = testing::runHost("", {"--self-test"}, e);
    } catch (const testing::HostHung&) {
      ADD_FAILURE() << c.name << ": the self-test hung";
    }
    const auto waited = steady_clock::now() - t0;
    if (c.stallTpm) ::kill(tpm.pid(), SIGCONT);
    EXPECT_EQ(self.out, "Quorvel Seal 1 - chip (Secure Enclave): no\n") << c.name;
    EXPECT_EQ(self.err, "") << c.name;
    EXPECT_EQ(self.status, 1) << c.name;
    EXPECT_LT(waited, kBound + seconds(4)) << c.name;
  }
  // And the TPM, answering again, is reported.
  HostRun self = testing::runHost("", {"--self-test"}, env());
  EXPECT_EQ(self.out, "Quorvel Seal 1 - chip (Secure Enclave): yes\n");
  EXPECT_EQ(self.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, TpmHostTest, ::testing::Values(TpmRoute::bare, TpmRoute::resourceManager),
                         [](const auto& info) { return std::string(testing::routeName(info.param)); });

// The fixture itself: hosts reach the TPM through the manager alone, and
// every process it started is gone, with its directories, once it is.
TEST(ResourceManagerFixture, HostsGoThroughTheManagerAndEverythingStops) {
  QSEAL_REQUIRE_RESOURCE_MANAGER();
  TempDir dir;
  auto manager = std::make_unique<ResourceManager>();
  EnvChanges env = manager->env();
  env["QUORVEL_SEAL_TCTI"] = manager->tcti();
  env["QUORVEL_SEAL_HOME"] = dir / "store";
  const std::string hello = testing::frame(json{{"id", 1}, {"op", "hello"}}.dump());
  auto chipOf = [&] {
    auto out = answers(testing::runHost(hello, {}, env));
    return out.size() == 1 && out[0].value("chip", false);
  };
  EXPECT_TRUE(chipOf());
  EXPECT_TRUE(testing::processSessionBus().hasOwner(manager->busName()));
  const std::vector<pid_t> pids = {manager->pid(), manager->tpm().pid()};
  const std::string tpmDir = manager->tpm().dir();
  manager.reset();
  for (pid_t pid : pids) EXPECT_EQ(::kill(pid, 0) == -1 && errno == ESRCH, true) << pid;
  EXPECT_FALSE(testing::pathExists(tpmDir));
  EXPECT_FALSE(chipOf()) << "with the manager gone, its TCTI reaches nothing";
}

// kill() and start() back to back, as the recovery tests do: start() waits
// for the bus to let go of the dead manager's name, however long that takes
// on a loaded machine, and hosts then reach the new manager.
TEST(ResourceManagerFixture, StartsAgainAtOnceAfterAKill) {
  QSEAL_REQUIRE_RESOURCE_MANAGER();
  TempDir dir;
  ResourceManager manager;
  EnvChanges env = manager.env();
  env["QUORVEL_SEAL_TCTI"] = manager.tcti();
  env["QUORVEL_SEAL_HOME"] = dir / "store";
  const std::string hello = testing::frame(json{{"id", 1}, {"op", "hello"}}.dump());
  for (int cycle = 0; cycle < 12; ++cycle) {
    const pid_t before = manager.pid();
    manager.kill();
    ASSERT_NO_THROW(manager.start()) << "cycle " << cycle;
    EXPECT_NE(manager.pid(), before);
    const auto out = answers(testing::runHost(hello, {}, env));
    ASSERT_EQ(out.size(), 1u) << "cycle " << cycle;
    EXPECT_EQ(out[0].value("chip", false), true) << "cycle " << cycle;
  }
}

}  // namespace
}  // namespace qseal
