// A site's attestation key in the store: kept by the rules of every key that
// names a site's identity (moved aside when dead, never overwritten; kept
// keys come back before a new one is made; the first of several writers
// wins), made only where the request may make one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "files.h"
#include "key_slot.h"
#include "store.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

constexpr const char* kSite = "https://app.example.com";

// Attestation keys that are their own bytes: "AK-" and a serial restore,
// unless listed as refused (the TPM's verdict on them) or as not serving now.
class AttestingKeys final : public KeyService, public Attestor {
 public:
  Availability availability() override { return Availability::ready; }
  std::unique_ptr<SigningKey> makeKey(const AccessControl&) override { throw KeyServiceError("not here"); }
  std::unique_ptr<SigningKey> restore(std::span<const std::uint8_t>) override { throw KeyServiceError("not here"); }
  Attestor* attestor() override { return this; }
  Endorsement endorsement(EkKind) override { throw NoEndorsement("not here"); }

  class Key final : public AttestationKey {
   public:
    explicit Key(std::string bytes) : bytes_(std::move(bytes)) {}
    Bytes wrapped() const override { return Bytes(bytes_.begin(), bytes_.end()); }
    Bytes publicArea() const override { return wrapped(); }
    Certification certify(SigningKey&, std::span<const std::uint8_t>) override { return {}; }
    Bytes activate(EkKind, const Bytes&, const Bytes&) override { return {}; }

   private:
    std::string bytes_;
  };

  std::unique_ptr<AttestationKey> makeAttestationKey() override {
    return std::make_unique<Key>("AK-" + std::to_string(++made_));
  }
  std::unique_ptr<AttestationKey> restoreAttestationKey(std::span<const std::uint8_t> wrapped) override {
    const std::string bytes(textOf(wrapped));
    const std::lock_guard<std::mutex> guard(lock_);
    if (busy_.count(bytes)) throw KeyServiceError("busy");
    if (bytes.rfind("AK-", 0) != 0 || refused_.count(bytes)) return nullptr;
    return std::make_unique<Key>(bytes);
  }
  void refuse(const std::string& bytes) { refused_.insert(bytes); }
  void busy(const std::string& bytes) { busy_.insert(bytes); }
  int made() const { return made_; }

 private:
  std::mutex lock_;
  std::atomic<int> made_{0};
  std::set<std::string> refused_, busy_;
};

class StoreAttestationKeyTest : public ::testing::Test {
 protected:
  std::string attest() const { return dir / "root/attest"; }
  std::string path() const { return store.attestationKeyPath(kSite); }
  std::string slotName() const { return std::filesystem::path(path()).filename(); }
  std::vector<std::string> kept() const {
    std::vector<std::string> out;
    if (!testing::pathExists(attest())) return out;
    for (const std::string& name : systemFiles().list(attest()))
      if (isKeptName(name, slotName())) out.push_back(testing::readText(attest() + "/" + name));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string keyAt(bool make = true) {
    auto key = store.attestationKey(kSite, make);
    return key ? std::string(textOf(key->wrapped())) : "";
  }
  testing::TempDir dir;
  std::shared_ptr<AttestingKeys> keys = std::make_shared<AttestingKeys>();
  SealStore store{dir / "root", keys};
};

TEST_F(StoreAttestationKeyTest, EachStateOfTheSlot) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;  // kept-file time ("" for the key path), bytes
    std::vector<std::string> refused;
    bool make;
    std::string want;    // the key given; "" for none
    std::string atPath;  // the key file afterwards; "" for none
    std::vector<std::string> keptAfter;
    int made;
  };
  const std::vector<Case> cases = {
      {"nothing there: made", {}, {}, true, "AK-1", "AK-1", {}, 1},
      {"nothing there, load only: none, nothing made", {}, {}, false, "", "", {}, 0},
      {"a key that restores: used", {{"", "AK-7"}}, {}, true, "AK-7", "AK-7", {}, 0},
      {"a dead key: kept aside, a new one made", {{"", "AK-7"}}, {"AK-7"}, true, "AK-1", "AK-1", {"AK-7"}, 1},
      {"garbage: kept aside too", {{"", "garbage"}}, {}, true, "AK-1", "AK-1", {"garbage"}, 1},
      {"dead, load only: kept aside, none made", {{"", "AK-7"}}, {"AK-7"}, false, "", "", {"AK-7"}, 0},
      {"dead, a kept key restores: it comes back",
       {{"", "AK-7"}, {"0000000000000100", "AK-5"}}, {"AK-7"}, true, "AK-5", "AK-5", {"AK-7"}, 0},
      {"missing, load only: the newest kept key that restores comes back",
       {{"0000000000000100", "AK-5"}, {"0000000000000200", "AK-6"}, {"0000000000000300", "AK-9"}}, {"AK-9"}, false,
       "AK-6", "AK-6", {"AK-5", "AK-9"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "root");
    auto fresh = std::make_shared<AttestingKeys>();
    SealStore s(dir / "root", fresh);
    for (const auto& r : c.refused) fresh->refuse(r);
    if (!c.before.empty()) std::filesystem::create_directories(attest());
    for (const auto& [time, bytes] : c.before)
      testing::writeText(time.empty() ? path() : path() + ".kept-" + time + "-aaaaaaaa", bytes);
    auto key = s.attestationKey(kSite, c.make);
    EXPECT_EQ(key ? std::string(textOf(key->wrapped())) : "", c.want);
    EXPECT_EQ(testing::pathExists(path()) ? testing::readText(path()) : "", c.atPath);
    EXPECT_EQ(kept(), c.keptAfter);
    EXPECT_EQ(fresh->made(), c.made);
    if (c.made > 0) {  // a file it wrote itself
      EXPECT_EQ(testing::modeOf(path()), 0600u);
      if (c.before.empty()) {
        EXPECT_EQ(testing::modeOf(attest()), 0700u);
      }
    }
  }
}

// attest/ is made only where a key may be made, never for a credential.
TEST_F(StoreAttestationKeyTest, LoadOnlyMakesNoDirectory) {
  EXPECT_EQ(keyAt(false), "");
  EXPECT_FALSE(testing::pathExists(attest()));
  EXPECT_EQ(keyAt(true), "AK-1");
  EXPECT_EQ(keyAt(false), "AK-1");
}

// A key that cannot be judged now stays where it is, and no key is made.
TEST_F(StoreAttestationKeyTest, WhatCannotBeJudgedNowStays) {
  std::filesystem::create_directories(attest());
  testing::writeText(path(), "AK-7");
  keys->busy("AK-7");
  EXPECT_THROW(keyAt(), KeyServiceError);
  EXPECT_EQ(testing::readText(path()), "AK-7");
  EXPECT_EQ(keys->made(), 0);
  std::filesystem::remove(path());
  std::filesystem::create_directory(path());
  EXPECT_THROW(keyAt(), std::system_error);  // a directory is not ours to move
  EXPECT_TRUE(std::filesystem::is_directory(path()));
  EXPECT_TRUE(kept().empty());
}

TEST_F(StoreAttestationKeyTest, NoMoreThanEightKept) {
  std::filesystem::create_directories(attest());
  for (int i = 0; i < 12; ++i) {
    const std::string dead = "AK-dead-" + std::to_string(i);
    testing::writeText(path(), dead);
    keys->refuse(dead);
    EXPECT_EQ(keyAt(false), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // kept names order by the millisecond
  }
  const std::vector<std::string> now = kept();
  ASSERT_EQ(now.size(), kKeptPerSlot);
  EXPECT_EQ(std::count(now.begin(), now.end(), "AK-dead-11"), 1);
  EXPECT_EQ(std::count(now.begin(), now.end(), "AK-dead-0"), 0);
}

// Several hosts making a site's first key at once: one file, and every one
// hands out the key in it.
TEST_F(StoreAttestationKeyTest, FirstWriterWins) {
  constexpr int kHosts = 8;
  for (int round = 0; round < 5; ++round) {
    std::filesystem::remove_all(dir / "root");
    std::vector<std::string> got(kHosts);
    std::barrier start(kHosts);
    std::vector<std::thread> hosts;
    for (int i = 0; i < kHosts; ++i)
      hosts.emplace_back([&, i] {
        SealStore own(dir / "root", keys);
        start.arrive_and_wait();
        auto key = own.attestationKey(kSite, true);
        got[i] = std::string(textOf(key->wrapped()));
      });
    for (auto& t : hosts) t.join();
    const std::string stored = testing::readText(path());
    for (const std::string& g : got) EXPECT_EQ(g, stored) << "round " << round;
    EXPECT_TRUE(kept().empty());
  }
}

}  // namespace
}  // namespace qseal
