// Many real hosts on one store and one TPM, reached through a resource
// manager as on a real machine: a browser starts one host per port and per
// one-shot message. Every answer must be right, a site's seals must carry
// the one stored computer key, and killed hosts must leave nothing that
// counts or breaks a later host.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "files.h"
#include "record.h"
#include "store.h"
#include "support/es256.h"
#include "support/host_process.h"
#include "support/resource_manager.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using nlohmann::json;
using testing::EnvChanges;
using testing::es256VerifiesJwk;
using testing::LiveHost;
using testing::ResourceManager;
using testing::TempDir;

std::int64_t nowSeconds() { return static_cast<std::int64_t>(::time(nullptr)); }

std::string statement(const std::string& site, const std::string& jkt, std::int64_t iat) {
  return "quorvel-seal-v1\n" + site + "\n" + jkt + "\n" + std::to_string(iat);
}

// The signing input of a fresh DPoP proof for site, carrying jwk.
std::string dpopInput(const json& jwk, const std::string& site, const std::string& jti) {
  const json header = {{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", jwk}};
  const json claims = {{"jti", jti}, {"htm", "POST"}, {"htu", site + "/token"}, {"iat", nowSeconds()}};
  return Codec::toB64url(header.dump()) + "." + Codec::toB64url(claims.dump());
}

// A create answer that is whole: ok, and its seal verifies under its own ck.
bool sealVerifies(const json& answer, const std::string& site) {
  if (!answer.is_object() || answer.value("ok", false) != true) return false;
  const json& seal = answer.at("seal");
  return es256VerifiesJwk(seal.at("ck"), statement(site, answer.at("browserKey"), seal.at("iat")),
                          seal.at("sig").get<std::string>());
}

class ManyHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSEAL_REQUIRE_RESOURCE_MANAGER();
    rm = std::make_unique<ResourceManager>();
    ASSERT_EQ(::mkdir((dir / "run").c_str(), 0700), 0);
  }

  EnvChanges env() const {
    EnvChanges e = rm->env();
    e["QUORVEL_SEAL_TCTI"] = rm->tcti();
    e["QUORVEL_SEAL_HOME"] = dir / "store";
    e["XDG_RUNTIME_DIR"] = dir / "run";
    return e;
  }

  std::string root() const { return dir / "store"; }
  std::string computerKeyPath(const std::string& site) const { return SealStore(root(), nullptr).computerKeyPath(site); }

  // One create in a host of its own, the way a one-shot message runs.
  json createOnce(const std::string& site) {
    const testing::HostRun run =
        testing::runHost(testing::frame(json{{"id", 1}, {"op", "create"}, {"site", site}}.dump()), {}, env());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> bodies = testing::unframe(run.out);
    return bodies.size() == 1 ? json::parse(bodies[0]) : json();
  }

  // The names of the host's temporary files anywhere under the store and the runtime directory.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const std::string& top : {root(), dir / "run"}) {
      if (!std::filesystem::exists(top)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
        if (isTemporaryName(entry.path().filename().string())) out.push_back(entry.path().string());
    }
    return out;
  }

  // Every entry of root/keys that is not a temporary, decoded: nothing when one does not decode.
  std::map<std::string, std::vector<SessionKey>> recordsBySite(int& undecodable) const {
    std::map<std::string, std::vector<SessionKey>> out;
    undecodable = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root() + "/keys")) {
      if (isTemporaryName(entry.path().filename().string())) continue;
      const std::optional<SessionKey> record = decodeRecord(testing::readText(entry.path()));
      if (!record || record->origins.empty() || !Codec::fromBase64(record->blob) ||
          entry.path().filename() != record->kid + ".json") {
        ++undecodable;
        continue;
      }
      out[record->origins.front()].push_back(*record);
    }
    return out;
  }

  TempDir dir;
  std::unique_ptr<ResourceManager> rm;
};

// Starts n hosts and has each answer a hello, so that all of them are up and
// connected before the requests go out together.
std::vector<std::unique_ptr<LiveHost>> startHosts(int n, const EnvChanges& env) {
  std::vector<std::unique_ptr<LiveHost>> hosts;
  for (int i = 0; i < n; ++i) {
    hosts.push_back(std::make_unique<LiveHost>(env));
    const json hello = hosts.back()->call({{"id", 0}, {"op", "hello"}});
    EXPECT_EQ(hello.value("chip", false), true) << hello;
  }
  return hosts;
}

TEST_F(ManyHostsTest, EveryHostMakingASitesFirstKeyAtOnceSealsWithTheOneStoredKey) {
  constexpr int kRounds = 6;
  constexpr int kHosts = 8;
  int seals = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string site = "https://first-" + std::to_string(round) + ".example";
    std::vector<std::unique_ptr<LiveHost>> hosts = startHosts(kHosts, env());
    const std::string request = testing::frame(json{{"id", 1}, {"op", "create"}, {"site", site}}.dump());
    for (auto& host : hosts) host->sendRaw(request);
    std::set<std::string> cks;
    for (auto& host : hosts) {
      const std::optional<std::string> body = host->readFrame();
      ASSERT_TRUE(body) << "round " << round;
      const json answer = json::parse(*body);
      EXPECT_TRUE(sealVerifies(answer, site)) << answer;
      if (answer.contains("seal")) cks.insert(answer["seal"]["ck"].dump());
      ++seals;
    }
    for (auto& host : hosts) EXPECT_EQ(host->finish(), 0);
    EXPECT_EQ(cks.size(), 1u) << "round " << round << ": " << cks.size() << " computer keys among " << kHosts;

    // A later host restores the stored key: the one every seal carries.
    const std::string stored = testing::readText(computerKeyPath(site));
    const json later = createOnce(site);
    EXPECT_TRUE(sealVerifies(later, site)) << later;
    EXPECT_EQ(cks.count(later["seal"]["ck"].dump()), 1u) << "round " << round;
    EXPECT_EQ(testing::readText(computerKeyPath(site)), stored);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root() + "/computer"), {}), kRounds);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  std::printf("first keys: %d rounds x %d hosts at one barrier, %d seals\n", kRounds, kHosts, seals);
}

// A site's key file is found dead by many hosts at once, while others make
// another site's first key in the same directory: whoever moves the dead file
// aside, makes the key or puts another host's back, every seal of a site
// carries the key its path holds afterwards, and the dead file is kept once.
TEST_F(ManyHostsTest, HostsReplacingOneDeadKeyAtOnceAllSealWithTheKeyAtThePath) {
  constexpr int kRounds = 4;
  constexpr int kHosts = 8;
  constexpr int kFresh = 2;
  for (int round = 0; round < kRounds; ++round) {
    const std::string dead = "https://dead-" + std::to_string(round) + ".example";
    const std::string fresh = "https://fresh-" + std::to_string(round) + ".example";
    ASSERT_TRUE(sealVerifies(createOnce(dead), dead));
    const std::string damaged = "damaged in round " + std::to_string(round);
    testing::writeText(computerKeyPath(dead), damaged);

    std::vector<std::unique_ptr<LiveHost>> hosts = startHosts(kHosts + kFresh, env());
    std::vector<std::string> sites;
    for (int i = 0; i < kHosts + kFresh; ++i) {
      sites.push_back(i < kHosts ? dead : fresh);
      hosts[i]->sendRaw(testing::frame(json{{"id", i}, {"op", "create"}, {"site", sites.back()}}.dump()));
    }
    std::map<std::string, std::set<std::string>> cks;
    for (int i = 0; i < kHosts + kFresh; ++i) {
      const std::optional<std::string> body = hosts[i]->readFrame();
      ASSERT_TRUE(body) << "round " << round;
      const json answer = json::parse(*body);
      EXPECT_TRUE(sealVerifies(answer, sites[i])) << answer;
      if (answer.contains("seal")) cks[sites[i]].insert(answer["seal"]["ck"].dump());
    }
    for (auto& host : hosts) EXPECT_EQ(host->finish(), 0);
    for (const std::string& site : {dead, fresh}) {
      EXPECT_EQ(cks[site].size(), 1u) << "round " << round << " " << site;
      // A later host restores the key at the path, and it is the one sealed with.
      const std::string stored = testing::readText(computerKeyPath(site));
      const json later = createOnce(site);
      EXPECT_EQ(cks[site].count(later["seal"]["ck"].dump()), 1u) << "round " << round << " " << site;
      EXPECT_EQ(testing::readText(computerKeyPath(site)), stored);
    }
    int keptDamaged = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root() + "/computer"))
      if (entry.path().filename().string().find(".kept-") != std::string::npos)
        keptDamaged += testing::readText(entry.path()) == damaged;
    EXPECT_EQ(keptDamaged, 1) << "round " << round;
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// What one host asked and was answered, for checking after the burst.
struct Exchange {
  std::string op;
  std::string site;
  std::string kid;
  std::string input;  // for sign
  json jwk;           // of the kid, for sign
  json answer;
};

TEST_F(ManyHostsTest, MixedOperationsOfManyHostsOnSharedSitesAreAllAnsweredRight) {
  constexpr int kHosts = 8;
  constexpr int kOps = 60;
  const std::vector<std::string> sites{"https://one.example", "https://two.example", "https://three.example:8443"};
  // Each site's computer key exists before the burst for one of them only.
  const json first = createOnce(sites[0]);
  ASSERT_TRUE(sealVerifies(first, sites[0])) << first;

  std::vector<std::vector<Exchange>> logs(kHosts);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int h = 0; h < kHosts; ++h)
    threads.emplace_back([&, h] {
      std::mt19937 random(1000 + h);
      std::vector<Exchange>& log = logs[h];
      LiveHost host(env());
      host.call({{"id", 0}, {"op", "hello"}});
      ++ready;
      while (ready < kHosts) std::this_thread::yield();
      struct Own {
        std::string kid, site;
        json jwk;
      };
      std::vector<Own> own;
      for (int i = 0; i < kOps; ++i) {
        Exchange x;
        const int roll = static_cast<int>(random() % 100);
        if (own.empty() || roll < 45) {
          x.op = "create";
          x.site = sites[random() % sites.size()];
          x.answer = host.call({{"id", i}, {"op", "create"}, {"site", x.site}});
          if (x.answer.value("ok", false)) own.push_back({x.answer["kid"], x.site, x.answer["jwk"]});
        } else {
          const std::size_t pick = random() % own.size();
          x.site = own[pick].site;
          x.kid = own[pick].kid;
          x.jwk = own[pick].jwk;
          if (roll < 85) {
            x.op = "sign";
            x.input = dpopInput(x.jwk, x.site, "proof-of-host-" + std::to_string(h) + "-op-" + std::to_string(i));
            x.answer = host.call({{"id", i}, {"op", "sign"}, {"site", x.site}, {"kid", x.kid}, {"input", x.input}});
          } else {
            x.op = "forget";
            x.answer = host.call({{"id", i}, {"op", "forget"}, {"site", x.site}, {"kid", x.kid}});
            own.erase(own.begin() + static_cast<std::ptrdiff_t>(pick));
          }
        }
        log.push_back(std::move(x));
      }
      EXPECT_EQ(host.finish(), 0);
    });
  for (auto& t : threads) t.join();

  auto stillStored = [&](const std::string& kid) { return testing::pathExists(root() + "/keys/" + kid + ".json"); };
  std::map<std::string, std::set<std::string>> cksOf;
  std::map<std::string, int> counts;
  for (const auto& log : logs)
    for (const Exchange& x : log) {
      ++counts[x.op];
      const bool ok = x.answer.value("ok", false);
      const std::string error = x.answer.value("error", "");
      if (x.op == "create") {
        EXPECT_TRUE(sealVerifies(x.answer, x.site)) << x.answer;
        if (ok) cksOf[x.site].insert(x.answer["seal"]["ck"].dump());
      } else if (x.op == "sign") {
        // Another host's create may have pruned the key: then it is gone for good.
        if (ok) {
          EXPECT_TRUE(es256VerifiesJwk(x.jwk, x.input, x.answer["sig"].get<std::string>())) << x.answer;
        } else {
          EXPECT_EQ(error, "unknown_key") << x.answer << x.site << " " << x.input;
          EXPECT_FALSE(stillStored(x.kid)) << x.answer;
          ++counts["sign of a pruned key"];
        }
      } else {
        EXPECT_TRUE(ok || error == "unknown_key") << x.answer;
        EXPECT_FALSE(stillStored(x.kid)) << x.answer;
        if (!ok) ++counts["forget of a pruned key"];
      }
    }
  for (const std::string& site : sites) {
    EXPECT_EQ(cksOf[site].size(), 1u) << site;
    const json later = createOnce(site);
    EXPECT_EQ(cksOf[site].count(later["seal"]["ck"].dump()), 1u) << site;
  }
  int undecodable = 0;
  for (const auto& [site, records] : recordsBySite(undecodable)) EXPECT_LE(records.size(), 32u) << site;
  EXPECT_EQ(undecodable, 0);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  std::printf("mixed: %d hosts x %d operations: %d create, %d sign (%d of pruned keys), %d forget (%d of pruned keys)\n",
              kHosts, kOps, counts["create"], counts["sign"], counts["sign of a pruned key"], counts["forget"],
              counts["forget of a pruned key"]);
}

TEST_F(ManyHostsTest, HostsForgettingTheSameKeysAtOnceAnswerOkOnceAndUnknownOtherwise) {
  constexpr int kHosts = 8;
  constexpr int kKeys = 24;
  const std::string site = "https://forget.example";
  std::vector<std::string> kids;
  {
    LiveHost maker(env());
    for (int i = 0; i < kKeys; ++i) {
      const json made = maker.call({{"id", i}, {"op", "create"}, {"site", site}});
      ASSERT_TRUE(made.value("ok", false)) << made;
      kids.push_back(made["kid"]);
    }
    EXPECT_EQ(maker.finish(), 0);
  }
  std::vector<std::unique_ptr<LiveHost>> hosts = startHosts(kHosts, env());
  // Every host sends every forget before reading any answer, each in its own order.
  std::vector<std::vector<std::string>> orders(kHosts, kids);
  for (int h = 0; h < kHosts; ++h) {
    std::shuffle(orders[h].begin(), orders[h].end(), std::mt19937(h));
    std::string burst;
    for (const std::string& kid : orders[h])
      burst += testing::frame(json{{"id", kid}, {"op", "forget"}, {"site", site}, {"kid", kid}}.dump());
    hosts[h]->sendRaw(burst);
  }
  std::map<std::string, int> oks;
  std::map<std::string, int> answers;
  for (int h = 0; h < kHosts; ++h)
    for (int i = 0; i < kKeys; ++i) {
      const std::optional<std::string> body = hosts[h]->readFrame();
      ASSERT_TRUE(body);
      const json answer = json::parse(*body);
      ++answers[answer.value("ok", false) ? "ok" : answer.value("error", "?")];
      if (answer.value("ok", false)) ++oks[answer["id"]];
    }
  for (auto& host : hosts) EXPECT_EQ(host->finish(), 0);
  for (const std::string& kid : kids) {
    EXPECT_EQ(oks[kid], 1) << kid;
    EXPECT_FALSE(testing::pathExists(root() + "/keys/" + kid + ".json")) << kid;
  }
  EXPECT_EQ(answers["ok"], kKeys);
  EXPECT_EQ(answers["unknown_key"], kKeys * (kHosts - 1));
  EXPECT_EQ(answers.size(), 2u);
  std::printf("forget: %d hosts x %d kids at once: %d ok, %d unknown_key, %zu other codes\n", kHosts, kKeys,
              answers["ok"], answers["unknown_key"], answers.size() - 2);
}

TEST_F(ManyHostsTest, HostsKilledAtRandomPointsOfCreateBurstsLeaveNothingBroken) {
  constexpr int kLanes = 4;
  constexpr int kKillsPerLane = 50;
  constexpr int kBurst = 4;
  const std::string site = "https://crash.example";
  const json first = createOnce(site);
  ASSERT_TRUE(sealVerifies(first, site)) << first;
  const std::string ck = first["seal"]["ck"].dump();
  const std::string keyBytes = testing::readText(computerKeyPath(site));

  // How long a burst takes unharmed, so that kills land anywhere in one.
  const auto t0 = std::chrono::steady_clock::now();
  {
    LiveHost host(env());
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(sealVerifies(host.call({{"id", i}, {"op", "create"}, {"site", site}}), site));
    host.finish();
  }
  const auto burstMicros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();

  std::atomic<int> kills{0};
  std::vector<std::string> freshSites;
  for (int lane = 0; lane < kLanes; ++lane)
    for (int k = 0; k < kKillsPerLane; k += 5)
      freshSites.push_back("https://fresh-" + std::to_string(lane) + "-" + std::to_string(k) + ".example");
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane)
    lanes.emplace_back([&, lane] {
      std::mt19937 random(77 + lane);
      for (int k = 0; k < kKillsPerLane; ++k) {
        LiveHost host(env());
        std::string burst;
        // Every fifth burst also makes a new site's first computer key.
        if (k % 5 == 0) {
          const std::string fresh = "https://fresh-" + std::to_string(lane) + "-" + std::to_string(k) + ".example";
          burst += testing::frame(json{{"id", 0}, {"op", "create"}, {"site", fresh}}.dump());
        }
        for (int i = 0; i < kBurst; ++i)
          burst += testing::frame(json{{"id", i + 1}, {"op", "create"}, {"site", site}}.dump());
        host.sendRaw(burst);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (burstMicros * 3 / 2 + 1)));
        if (::kill(host.pid(), SIGKILL) == 0) ++kills;
        host.finish();
      }
    });
  for (auto& t : lanes) t.join();
  const auto campaignMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  // Whole records only, none over the site's share once pruning has run again.
  const std::vector<std::string> left = temporaries();
  EXPECT_LE(left.size(), static_cast<std::size_t>(kills));
  for (const std::string& path : left) EXPECT_TRUE(path.find("/store/keys/") != std::string::npos ||
                                                   path.find("/store/computer/") != std::string::npos ||
                                                   path.find("/run/") != std::string::npos) << path;
  int undecodable = 0;
  recordsBySite(undecodable);
  EXPECT_EQ(undecodable, 0);

  // Nothing else was left in computer/ than key files and temporaries.
  for (const auto& entry : std::filesystem::directory_iterator(root() + "/computer")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(isTemporaryName(name) || (name.size() == 47 && name.ends_with(".key"))) << name;
  }
  // Every computer key file is whole: a later host restores it unchanged.
  EXPECT_EQ(testing::readText(computerKeyPath(site)), keyBytes);
  int freshKeys = 0;
  for (const std::string& fresh : freshSites) {
    const std::string path = computerKeyPath(fresh);
    if (!testing::pathExists(path)) continue;
    ++freshKeys;
    const std::string before = testing::readText(path);
    const json later = createOnce(fresh);
    EXPECT_TRUE(sealVerifies(later, fresh)) << later;
    EXPECT_EQ(testing::readText(path), before) << fresh;
  }

  // Later hosts work, and the site's computer key never changed. Once their
  // writers are long dead, the leftovers go with the next create.
  for (const std::string& path : left) {
    const timespec old{static_cast<time_t>(nowSeconds() - kStaleTemporarySeconds - 60), 0};
    const timespec times[2] = {old, old};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  LiveHost later(env());
  const json made = later.call({{"id", 1}, {"op", "create"}, {"site", site}});
  ASSERT_TRUE(sealVerifies(made, site)) << made;
  EXPECT_EQ(made["seal"]["ck"].dump(), ck);
  const std::string input = dpopInput(made["jwk"], site, "after-the-crashes");
  const json signedAnswer = later.call({{"id", 2}, {"op", "sign"}, {"site", site}, {"kid", made["kid"]}, {"input", input}});
  EXPECT_TRUE(es256VerifiesJwk(made["jwk"], input, signedAnswer.value("sig", ""))) << signedAnswer;
  EXPECT_EQ(later.finish(), 0);
  std::vector<std::string> stale;
  for (const std::string& path : temporaries())
    if (path.find("/run/") == std::string::npos) stale.push_back(path);
  EXPECT_EQ(stale, std::vector<std::string>{});
  std::map<std::string, std::vector<SessionKey>> bySite = recordsBySite(undecodable);
  EXPECT_LE(bySite[site].size(), 32u);
  auto leftIn = [&](const char* where) {
    return std::count_if(left.begin(), left.end(), [&](const std::string& p) { return p.find(where) != std::string::npos; });
  };
  std::printf("crashes: %d kills in %lld ms (bursts of %d creates, %lld us unharmed), %zu temporaries left (%td in keys, "
              "%td in computer, %td in the runtime directory), %d of %zu fresh sites got a key, %d undecodable records\n",
              kills.load(), static_cast<long long>(campaignMillis), kBurst, static_cast<long long>(burstMicros),
              left.size(), leftIn("/store/keys/"), leftIn("/store/computer/"), leftIn("/run/"), freshKeys,
              freshSites.size(), undecodable);
}

}  // namespace
}  // namespace qseal
