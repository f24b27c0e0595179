// A site's attestation key file: moved aside when dead, never overwritten;
// kept-aside keys come back before a new one is made; the first of several
// writers wins.
#include "attest_key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "files.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

// Attestation keys that are their own bytes: "AK-" and a serial restore,
// unless listed as refused (the TPM's verdict on them) or as not serving now.
class AttestingKeys final : public KeyService {
 public:
  Availability availability() override { return Availability::ready; }
  // These tests concern attestation keys alone, so asking for a signing key here or through
  // restore throws instead of quietly yielding one.
  std::unique_ptr<SigningKey> makeKey(const AccessControl&) override { throw KeyServiceError("not here"); }
  std::unique_ptr<SigningKey> restore(std::span<const std::uint8_t>) override { throw KeyServiceError("not here"); }
  bool attests() override { return true; }

  // Holds the very text it was built from and returns it as its wrapped form, so a test can tell
  // which key it got by comparing plain text with the key file.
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

  // The serial is raised before use, so a new service makes "AK-1" first and made() equals the
  // number of keys asked for. The counter is atomic because FirstWriterWins calls this from
  // several threads and lock_ is not taken here.
  std::unique_ptr<AttestationKey> makeAttestationKey() override {
    return std::make_unique<Key>("AK-" + std::to_string(++made_));
  }
  // Gives one of three verdicts: busy throws, meaning no judgement is possible now; a refused key
  // or bytes without the prefix give nullptr, meaning dead; anything else becomes a key with the
  // same bytes. Busy is looked at first, so it wins over refused.
  std::unique_ptr<AttestationKey> restoreAttestationKey(std::span<const std::uint8_t> wrapped) override {
    const std::string bytes(textOf(wrapped));
    const std::lock_guard<std::mutex> guard(lock_);
    if (busy_.count(bytes)) throw KeyServiceError("busy");
    // rfind with position 0 can match at the very start alone, which makes it a prefix test:
    // "AK-7" passes, "garbage" does not.
    if (bytes.rfind("AK-", 0) != 0 || refused_.count(bytes)) return nullptr;
    return std::make_unique<Key>(bytes);
  }
  // Neither this nor busy takes lock_, so call them before starting threads that restore keys.
  void refuse(const std::string& bytes) { refused_.insert(bytes); }
  void busy(const std::string& bytes) { busy_.insert(bytes); }
  int made() const { return made_; }

 private:
  std::mutex lock_;
  std::atomic<int> made_{0};
  std::set<std::string> refused_, busy_;
};

class AttestKeyFileTest : public ::testing::Test {
 protected:
  // The tests write key files straight into this directory, so it has to exist before their bodies
  // run.
  void SetUp() override { makeDirsDurably(systemFiles(), attest()); }
  std::string attest() const { return dir / "root/attest"; }
  std::string path() const { return attest() + "/site.key"; }
  // Returns the contents of the kept-aside files, not their names, and sorts them, so that
  // expectations depend neither on how the files are named nor on the order of the listing.
  std::vector<std::string> kept() const {
    std::vector<std::string> out;
    for (const std::string& name : systemFiles().list(attest()))
      if (isKeptAsideOf("site.key", name)) out.push_back(testing::readText(attest() + "/" + name));
    std::sort(out.begin(), out.end());
    return out;
  }
  // An empty string stands for "no key given"; an exception from attestationKeyAt passes through
  // to the test. With `make` false a key may be loaded or brought back, but none is made.
  std::string keyAt(bool make = true) {
    auto key = attestationKeyAt(systemFiles(), keys, attest(), path(), make);
    return key ? std::string(textOf(key->wrapped())) : "";
  }
  testing::TempDir dir;
  AttestingKeys keys;
};

TEST_F(AttestKeyFileTest, EachStateOfTheSlot) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;  // file name, bytes; "" name: the key path
    std::vector<std::string> refused;
    bool make;
    std::string want;                // the key given; "" for none
    std::string atPath;              // the key file afterwards; "" for none
    std::vector<std::string> keptAfter;
    int made;
  };
  // Example, the newest kept-aside case: nothing is at the key path, AK-9 (300) is refused, AK-6
  // (200) restores and becomes the key file, and AK-5 (100) stays aside. So AK-6 leaves the kept
  // set, AK-5 and AK-9 remain, and the count of keys made is 0. Write keptAfter in sorted order,
  // since it is compared with a sorted list.
  const std::vector<Case> cases = {
      {"nothing there: made", {}, {}, true, "AK-1", "AK-1", {}, 1},
      {"nothing there, load only: none, nothing made", {}, {}, false, "", "", {}, 0},
      {"a key that restores: used", {{"", "AK-7"}}, {}, true, "AK-7", "AK-7", {}, 0},
      {"a dead key: moved aside, a new one made", {{"", "AK-7"}}, {"AK-7"}, true, "AK-1", "AK-1", {"AK-7"}, 0 + 1},
      {"garbage: moved aside too", {{"", "garbage"}}, {}, true, "AK-1", "AK-1", {"garbage"}, 1},
      {"dead, load only: moved aside, none made", {{"", "AK-7"}}, {"AK-7"}, false, "", "", {"AK-7"}, 0},
      {"dead, a kept-aside key restores: it comes back",
       {{"", "AK-7"}, {"site.kept-100-a", "AK-5"}}, {"AK-7"}, true, "AK-5", "AK-5", {"AK-7"}, 0},
      {"missing, the newest kept-aside that restores comes back",
       {{"site.kept-100-a", "AK-5"}, {"site.kept-200-a", "AK-6"}, {"site.kept-300-a", "AK-9"}}, {"AK-9"}, false,
       "AK-6", "AK-6", {"AK-5", "AK-9"}, 0},
      {"another site's kept key is not tried", {{"other.kept-100-a", "AK-5"}}, {}, true, "AK-1", "AK-1", {}, 1},
      {"a dead key like one kept already is kept once",
       {{"", "AK-7"}, {"site.kept-100-a", "AK-7"}}, {"AK-7"}, true, "AK-1", "AK-1", {"AK-7"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept-aside files left from the case before would be candidates for coming back and would
    // change the result, so the directory starts empty.
    std::filesystem::remove_all(attest());
    makeDirsDurably(systemFiles(), attest());
    // A service per case starts its serial again, which is why a made key is "AK-1" in whichever
    // row it appears, and it drops the refusals of earlier rows. keyAt is not used below because
    // it is tied to the fixture's service.
    AttestingKeys fresh;
    for (const auto& r : c.refused) fresh.refuse(r);
    for (const auto& [name, bytes] : c.before) testing::writeText(name.empty() ? path() : attest() + "/" + name, bytes);
    auto key = attestationKeyAt(systemFiles(), fresh, attest(), path(), c.make);
    EXPECT_EQ(key ? std::string(textOf(key->wrapped())) : "", c.want);
    EXPECT_EQ(testing::pathExists(path()) ? testing::readText(path()) : "", c.atPath);
    std::vector<std::string> keptNow;
    for (const std::string& name : systemFiles().list(attest()))
      if (isKeptAsideOf("site.key", name)) keptNow.push_back(testing::readText(attest() + "/" + name));
    std::sort(keptNow.begin(), keptNow.end());
    // Comparing whole lists also catches duplicates: in the last case AK-7 is both dead at the key
    // path and kept already, and must appear once.
    EXPECT_EQ(keptNow, c.keptAfter);
    EXPECT_EQ(fresh.made(), c.made);
    if (c.made > 0) {  // a file it wrote itself
      EXPECT_EQ(testing::modeOf(path()), 0600u);
    }
  }
}

// A key that cannot be read or judged now stays where it is, and no key is made.
TEST_F(AttestKeyFileTest, WhatCannotBeJudgedNowStays) {
  testing::writeText(path(), "AK-7");
  keys.busy("AK-7");
  // A throw from restore must come out of attestationKeyAt unchanged in kind; treating it like
  // nullptr would move a good key aside while the service is merely busy.
  EXPECT_THROW(keyAt(), KeyServiceError);
  EXPECT_EQ(testing::readText(path()), "AK-7");
  EXPECT_EQ(keys.made(), 0);
  std::filesystem::remove(path());
  std::filesystem::create_directory(path());
  EXPECT_THROW(keyAt(), std::system_error);  // a directory is not ours to move
  EXPECT_TRUE(std::filesystem::is_directory(path()));
  // Checked last, so it covers both halves: neither the busy key nor the directory left anything
  // aside.
  EXPECT_TRUE(kept().empty());
}

TEST_F(AttestKeyFileTest, NoMoreThanEightKeptAside) {
  for (int i = 0; i < 12; ++i) {
    const std::string dead = "AK-dead-" + std::to_string(i);
    testing::writeText(path(), dead);
    // Refusals add up over the rounds, so no key kept aside earlier can come back, and the
    // load-only call leaves the path free for the next one. The names differ because equal dead
    // keys are kept once and would never reach the limit.
    keys.refuse(dead);
    keyAt(false);
  }
  const std::vector<std::string> now = kept();
  ASSERT_EQ(now.size(), static_cast<std::size_t>(kKeptAsidePerSite));
  // The newest stay.
  EXPECT_EQ(std::count(now.begin(), now.end(), "AK-dead-11"), 1);
  EXPECT_EQ(std::count(now.begin(), now.end(), "AK-dead-0"), 0);
}

// Several hosts making a site's first key at once: one file, and every one
// hands out the key in it.
TEST_F(AttestKeyFileTest, FirstWriterWins) {
  constexpr int kHosts = 8;
  for (int round = 0; round < 5; ++round) {
    // Clears the file of the round before; in the first round there is none, and remove then just
    // returns false.
    std::filesystem::remove(path());
    std::vector<std::string> got(kHosts);
    // Holds the threads until all eight have arrived, so that their calls overlap instead of
    // running one after another.
    std::barrier start(kHosts);
    std::vector<std::thread> hosts;
    for (int i = 0; i < kHosts; ++i)
      hosts.emplace_back([&, i] {
        // `i` is captured by value because the loop goes on changing it; each thread writes its
        // own element of `got`, so the results need no lock.
        start.arrive_and_wait();
        got[i] = keyAt();
      });
    for (auto& t : hosts) t.join();
    const std::string stored = testing::readText(path());
    // Compared with the stored text, not with "AK-1": the serial runs on across rounds, and which
    // thread wins is open.
    for (const std::string& g : got) EXPECT_EQ(g, stored) << "round " << round;
    // A host that loses the race must not leave a key of its own aside.
    EXPECT_TRUE(kept().empty());
  }
}

// The mode is checked at each level, since a parent made on the way needs the same 0700 as the
// last directory.
TEST(AttestDirectory, MadeWithItsParentsAt0700) {
  testing::TempDir dir;
  makeDirsDurably(systemFiles(), dir / "a/b/attest");
  for (const char* d : {"a", "a/b", "a/b/attest"}) EXPECT_EQ(testing::modeOf(dir / d), 0700u) << d;
}

}  // namespace
}  // namespace qseal
