// The real host started as each browser starts it: the extension the browser
// names on the command line is the only one its keys serve.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec.h"
#include "support/es256.h"
#include "support/host_process.h"
#include "support/swtpm.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using nlohmann::json;
using testing::EnvChanges;
using testing::TempDir;

constexpr char kSite[] = "https://bank.example";

class CallerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSEAL_REQUIRE_SWTPM();
    ::mkdir((dir / "run").c_str(), 0700);
  }
  // One request in a host of its own, started with the browser's arguments.
  json call(const std::vector<std::string>& args, const json& request) {
    const EnvChanges env{{"QUORVEL_SEAL_TCTI", tpm.tcti()},
                         {"QUORVEL_SEAL_HOME", dir / "store"},
                         {"XDG_RUNTIME_DIR", dir / "run"}};
    const testing::HostRun run = testing::runHost(testing::frame(request.dump()), args, env);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const auto frames = testing::unframe(run.out);
    return frames.size() == 1 ? json::parse(frames[0]) : json();
  }
  static std::string proof(const json& jwk) {
    const json header{{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", jwk}};
    const json claims{{"jti", "caller-1"}, {"htm", "POST"}, {"htu", std::string(kSite) + "/transfer"},
                      {"iat", static_cast<std::int64_t>(::time(nullptr))}};
    return Codec::toB64url(header.dump()) + "." + Codec::toB64url(claims.dump());
  }

  TempDir dir;
  testing::Swtpm tpm;
  const std::string manifest = dir / "native-messaging-hosts/org.quorvel.seal.json";
  const std::vector<std::string> first{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
  const std::vector<std::string> second{"chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/", "--parent-window=0"};
  const std::vector<std::string> firefox{manifest, "seal@example.org"};
  const std::vector<std::string> unnamed{};
};

TEST_F(CallerHostTest, AnotherExtensionGivenTheKeyObjectGetsUnknownKey) {
  const json made = call(first, {{"id", 1}, {"op", "create"}, {"site", kSite}});
  ASSERT_EQ(made.value("ok", false), true) << made.dump();
  const std::string kid = made.at("kid");
  const std::string input = proof(made.at("jwk"));
  const json sign{{"id", 2}, {"op", "sign"}, {"site", kSite}, {"kid", kid}, {"input", input}};
  const json forget{{"id", 3}, {"op", "forget"}, {"site", kSite}, {"kid", kid}};

  for (const auto* other : {&second, &firefox}) {
    EXPECT_EQ(call(*other, sign).value("error", ""), "unknown_key") << (*other)[0];
    EXPECT_EQ(call(*other, forget).value("error", ""), "unknown_key") << (*other)[0];
  }
  const json signed_ = call(first, sign);
  ASSERT_EQ(signed_.value("ok", false), true) << signed_.dump();
  EXPECT_TRUE(testing::es256VerifiesJwk(made.at("jwk"), input, signed_.at("sig")));
  // A host started with no caller named keeps its old reach: any local
  // program could have passed the first extension's name as well.
  EXPECT_EQ(call(unnamed, sign).value("ok", false), true);
  EXPECT_EQ(call(first, forget).value("ok", false), true);

  // A Firefox add-on's key is its own in turn.
  const json fromFirefox = call(firefox, {{"id", 4}, {"op", "create"}, {"site", kSite}});
  ASSERT_EQ(fromFirefox.value("ok", false), true) << fromFirefox.dump();
  json signFirefox = sign;
  signFirefox["kid"] = fromFirefox.at("kid");
  signFirefox["input"] = proof(fromFirefox.at("jwk"));
  EXPECT_EQ(call(first, signFirefox).value("error", ""), "unknown_key");
  EXPECT_EQ(call(firefox, signFirefox).value("ok", false), true);
  // The computer key stays the site's on this TPM, whoever asks.
  EXPECT_EQ(fromFirefox.at("seal").at("ck"), made.at("seal").at("ck"));
}

}  // namespace
}  // namespace qseal
