// The real host on a private TPM, for what only a process shows about the
// store's bounded reads: the largest record a request can make works all the
// way, and a huge stray file costs a create no more than a small one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "channel.h"
#include "codec.h"
#include "files.h"
#include "store.h"
#include "support/es256.h"
#include "support/host_process.h"
#include "support/resource_manager.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using nlohmann::json;
using testing::EnvChanges;
using testing::LiveHost;
using testing::TempDir;
using testing::TpmRoute;

constexpr const char* kSite = "https://limits.example";

std::string signingInput(const json& jwk, const std::string& htu) {
  const json header = {{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", jwk}};
  const json claims = {{"jti", "limits-test-proof"}, {"htm", "GET"}, {"htu", htu},
                       {"iat", static_cast<std::int64_t>(::time(nullptr))}};
  return Codec::toB64url(header.dump()) + "." + Codec::toB64url(claims.dump());
}

// Bytes the process has read through read(2) and its kin so far.
std::int64_t bytesRead(int pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  std::int64_t value = -1;
  while (io >> name >> value)
    if (name == "rchar:") return value;
  return -1;
}

class StoreLimitsTest : public ::testing::TestWithParam<TpmRoute> {
 protected:
  void SetUp() override {
    QSEAL_REQUIRE_ROUTE(GetParam());
    chip = testing::startTpm(GetParam());
    ASSERT_EQ(::mkdir((dir / "run").c_str(), 0700), 0);
  }
  EnvChanges env() const {
    EnvChanges e = chip->env();
    e["QUORVEL_SEAL_TCTI"] = chip->tcti();
    e["QUORVEL_SEAL_HOME"] = dir / "store";
    e["XDG_RUNTIME_DIR"] = dir / "run";
    return e;
  }
  std::string keysDir() const { return dir / "store/keys"; }

  TempDir dir;
  std::unique_ptr<testing::TestTpm> chip;
};

TEST_P(StoreLimitsTest, TheLargestRecordARequestCanMakeIsSignedWithAndPrunedInTurn) {
  // Seven extra origins of equal length that fill the request to the last byte.
  json request = {{"id", 1}, {"op", "create"}, {"site", kSite}, {"extraOrigins", json::array()}};
  const std::size_t bare = request.dump().size();
  // Each quoted, with commas between: 20 bytes beside the origins' own.
  const std::size_t perOrigin = (static_cast<std::size_t>(maxMessage) - bare - 20) / 7 - 10;
  std::vector<std::string> extras;
  for (int i = 0; i < 7; ++i) {
    const std::string host = std::string(perOrigin - 8 - 12, static_cast<char>('a' + i)) + ".example.com";
    extras.push_back("https://" + host);
  }
  request["extraOrigins"] = extras;
  std::string body = request.dump();
  ASSERT_LT(body.size(), static_cast<std::size_t>(maxMessage));
  // The last origin takes up what rounding left over.
  extras.back().insert(8, std::string(static_cast<std::size_t>(maxMessage) - body.size(), 'z'));
  request["extraOrigins"] = extras;
  body = request.dump();
  ASSERT_EQ(body.size(), static_cast<std::size_t>(maxMessage));

  LiveHost host(env());
  host.sendRaw(testing::frame(body));
  const std::optional<std::string> answerText = host.readFrame();
  ASSERT_TRUE(answerText);
  const json made = json::parse(*answerText);
  ASSERT_EQ(made.value("ok", false), true) << made;
  const std::string record = keysDir() + "/" + made["kid"].get<std::string>() + ".json";
  const std::uintmax_t size = std::filesystem::file_size(record);
  EXPECT_GT(size, static_cast<std::uintmax_t>(maxMessage));
  EXPECT_LE(size, kRecordLimit);

  // Read back whole to be signed with (a proof for an origin this long
  // would exceed the largest signing input).
  {
    const std::string input = signingInput(made["jwk"], std::string(kSite) + "/api");
    const json signature = host.call({{"id", 2}, {"op", "sign"}, {"site", kSite}, {"kid", made["kid"]}, {"input", input}});
    ASSERT_EQ(signature.value("ok", false), true) << signature;
    EXPECT_TRUE(testing::es256VerifiesJwk(made["jwk"], input, signature["sig"].get<std::string>()));
  }
  // Counted among the site's 32 like any record, and the oldest to go.
  for (int i = 0; i < 31; ++i)
    ASSERT_EQ(host.call({{"id", 3 + i}, {"op", "create"}, {"site", kSite}}).value("ok", false), true);
  EXPECT_TRUE(testing::pathExists(record));
  ASSERT_EQ(host.call({{"id", 40}, {"op", "create"}, {"site", kSite}}).value("ok", false), true);
  EXPECT_FALSE(testing::pathExists(record));
  EXPECT_EQ(host.finish(), 0);
}

TEST_P(StoreLimitsTest, AHugeStrayFileCostsACreateNoMoreThanASmallOne) {
  LiveHost host(env());
  auto create = [&] { return host.call({{"id", 1}, {"op", "create"}, {"site", kSite}}).value("ok", false); };
  ASSERT_TRUE(create());  // the directories, the computer key and the TPM's parent are there after this
  const std::string stray = keysDir() + "/stray.json";

  // What one create reads with a stray file of `size` bytes (sparse: no disk) in the store.
  auto readByACreate = [&](off_t size) {
    std::filesystem::remove(stray);
    const int fd = ::open(stray.c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    const std::int64_t before = bytesRead(host.pid());
    EXPECT_TRUE(create());
    return bytesRead(host.pid()) - before;
  };
  const std::int64_t small = readByACreate(1000);
  const std::int64_t huge = readByACreate(off_t{256} << 20);
  ASSERT_GT(small, 0);
  // Other records grow by one per create: a few KiB of slack, never the file.
  EXPECT_LT(huge, small + 16 * 1024) << "small " << small << ", huge " << huge;
  EXPECT_TRUE(testing::pathExists(stray));
  EXPECT_EQ(host.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, StoreLimitsTest, ::testing::Values(TpmRoute::bare, TpmRoute::resourceManager),
                         [](const auto& info) { return std::string(testing::routeName(info.param)); });

}  // namespace
}  // namespace qseal
