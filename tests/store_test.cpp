/*
 * Exercises SealStore, which keeps session key records and one computer key per site on disk, with
 * a software key service in the chip's place and a file layer that counts calls and fails them on
 * demand. Tests plant records or damage key files by hand, drive create, load, forget or
 * computerKey, then check both the answer and what is left on disk. The helpers reach the disk
 * directly, past the file layer, so its counts tell of the store alone. A failure set with
 * failCall fires once, so it has to be arranged before the very call it is meant for.
 */
#include "store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec.h"
#include "key_slot.h"
#include "keys/soft_key_service.h"
#include "patterns.h"
#include "support/es256.h"
#include "support/faulty_files.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using testing::FaultyFiles;
using testing::errnoOf;
using testing::modeOf;
using testing::pathExists;
using testing::readText;
using testing::TempDir;
using testing::writeText;
using testing::ScopedUmask;
using Op = FaultyFiles::Op;
using Json = nlohmann::json;
using KeyOp = SoftKeyService::Op;

// The site most tests act for. Sites are compared as plain text here, so a trailing slash, a port
// or another case makes a different value.
constexpr char kSite[] = "https://a.example";
constexpr char kOther[] = "https://b.example";


// Milliseconds since the Unix epoch by the system clock, the unit of a record's created field, so
// that the two can be compared directly.
std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A view into the text, not a copy: the string must outlive the span, so callers pass a named
// string rather than a temporary.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies the bytes into a string so that a wrapped key can be compared with what readText gives,
// zero bytes included.
std::string textOf(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// A kid-shaped name for the nth planted record.
std::string plantedKid(int n) {
  // Padding to 15 digits makes 22 characters, the length of a kid that create makes: 7 becomes
  // "planted", fourteen zeros and "7". It also makes name order the same as number order.
  std::string digits = std::to_string(n);
  return "planted" + std::string(15 - digits.size(), '0') + digits;
}

// Gives each test an empty temporary directory and one store in it. The members are initialised in
// the order they are declared, and each one builds on those above it: root on tmp, and store on
// root, keys and files. Moving store up would hand it members not yet constructed.
class StoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string root = tmp / "home/seal";  // neither directory exists yet
  // Shared, so that a test can open further stores on the same chip, or ask the chip itself how
  // many keys it made.
  std::shared_ptr<SoftKeyService> keys = std::make_shared<SoftKeyService>();
  // The store goes on using this very object: failures set on it later reach the store's calls. It
  // therefore has to outlive the store, which its place above it ensures.
  FaultyFiles files;
  SealStore store{root, keys, files};

  // Where the store is expected to keep its records. CreateRecordsWhatItReturns checks this
  // against recordPath.
  std::string keysDir() const { return root + "/keys"; }

  // A record file put there by hand, as another host or a damaged disk would.
  void plant(const std::string& name, const SessionKey& record) {
    // Lets a test plant before any create has made the store. Directories made here get the
    // process's default bits, not the store's 0700, so a test about bits must not rely on them.
    std::filesystem::create_directories(keysDir());
    writeText(keysDir() + "/" + name, encodeRecord(record));
  }
  // Plants a record that names the site as its first origin and returns the file name, not the
  // path. The blob is filler and the same in each, as pruning goes by site, maker and time and not
  // by the key inside.
  std::string plantFor(const std::string& site, int n, std::int64_t created) {
    const std::string kid = plantedKid(n);
    plant(kid + ".json", SessionKey{kid, {site}, created, "QUJD"});
    return kid + ".json";
  }

  // The kept-aside copies of the site's computer key.
  std::vector<std::string> keptOf(const std::string& site) {
    // A kept copy is known by its name, which isKeptName judges against the file name of the
    // site's key path. The directory must exist, since the iterator throws otherwise. Sorting
    // makes the result independent of listing order.
    std::vector<std::string> out;
    const std::string slot = std::filesystem::path(store.computerKeyPath(site)).filename();
    for (const auto& entry : std::filesystem::directory_iterator(root + "/computer"))
      if (isKeptName(entry.path().filename().string(), slot)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Counts by extension, which tells key files in use from kept copies: after five replacements
  // the directory still has one file ending in ".key".
  static long keyFilesIn(const std::string& dir) {
    long n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) n += entry.path().extension() == ".key";
    return n;
  }

  // Names in root/keys whose record belongs to site.
  std::vector<std::string> recordsOf(const std::string& site) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(keysDir())) {
      // Checked before the read: opening a FIFO would wait for a writer, and a sparse file of 4
      // GiB would be read into memory whole.
      if (!entry.is_regular_file() || entry.file_size() > kRecordLimit) continue;
      auto record = decodeRecord(readText(entry.path()));
      // A record belongs to the site named first. The later origins are extras and do not make it
      // count for their sites.
      if (record && !record->origins.empty() && record->origins[0] == site)
        out.push_back(entry.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// ---- directories and permission bits

TEST_F(StoreTest, EveryFileAndNewDirectoryGetsItsBitsWhateverTheUmask) {
  // With this umask, mkdir(0700) alone gives 0500 and a new file 0400.
  ScopedUmask mask(0277);
  // The masked modes, 0500 for directories and 0400 for files, would already stop the store from
  // writing into a directory it has just made, unless root runs the test. The store therefore has
  // to set the full bits itself.
  LoadedKey made = store.create({kSite});
  store.computerKey(kSite);
  // Both missing levels above the store's own directories are covered: tmp/home as well as the
  // root are made on the way, and they are to be as private as the rest.
  for (const std::string& dir : {tmp / "home", root, keysDir(), root + "/computer"})
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  EXPECT_EQ(modeOf(store.recordPath(made.record.kid)), 0600u);
  EXPECT_EQ(modeOf(store.computerKeyPath(kSite)), 0600u);
}

// Bits that someone chose for a directory are left as they are, even when wider than 0700. Only
// directories the store makes itself get 0700.
TEST_F(StoreTest, ExistingDirectoriesKeepTheirBits) {
  std::filesystem::create_directories(root);
  ::chmod(root.c_str(), 0755);
  ::chmod((tmp / "home").c_str(), 0751);
  // The root exists and keeps its 0755, while keys is missing and is made with 0700: one call
  // shows both sides of the rule.
  store.create({kSite});
  EXPECT_EQ(modeOf(root), 0755u);
  EXPECT_EQ(modeOf(tmp / "home"), 0751u);
  EXPECT_EQ(modeOf(keysDir()), 0700u);

  ::chmod(keysDir().c_str(), 0750);
  // The mode given to mkdir is cut by the umask, so the chmod after it sets the exact bits that
  // the test later expects to find.
  ASSERT_EQ(::mkdir((root + "/computer").c_str(), 0755), 0);
  ::chmod((root + "/computer").c_str(), 0755);
  store.create({kSite});
  store.computerKey(kSite);
  EXPECT_EQ(modeOf(keysDir()), 0750u);
  EXPECT_EQ(modeOf(root + "/computer"), 0755u);
}

// The root is looked at before the chip is asked for a key: both calls fail with ENOTDIR and
// makeKey is never reached, so no key is made that could not be stored.
TEST_F(StoreTest, ARootThatIsAFileFailsWithThePlatformError) {
  const std::string file = tmp / "plain";
  writeText(file, "not a directory");
  SealStore onFile(file, keys, files);
  EXPECT_EQ(errnoOf([&] { onFile.create({kSite}); }), ENOTDIR);
  EXPECT_EQ(errnoOf([&] { onFile.computerKey(kSite); }), ENOTDIR);
  EXPECT_EQ(readText(file), "not a directory");
  EXPECT_EQ(keys->calls(KeyOp::makeKey), 0);
}

// An empty root means that no place for a store was found. Making a key then fails with ENOENT,
// while looking one up answers unknownKey, as for any key that is not there. The kid used is well
// formed, so the refusal comes from the missing root and not from the kid's pattern.
TEST_F(StoreTest, AStoreWithoutRootHoldsNothingAndTouchesNoFile) {
  SealStore rootless("", keys, files);
  EXPECT_EQ(errnoOf([&] { rootless.create({kSite}); }), ENOENT);
  EXPECT_EQ(errnoOf([&] { rootless.computerKey(kSite); }), ENOENT);
  for (auto call : {std::function<void()>([&] { rootless.load("AAAAAAAAAAAAAAAAAAAAAA", kSite); }),
                    std::function<void()>([&] { rootless.forget("AAAAAAAAAAAAAAAAAAAAAA", kSite); })}) {
    try {
      call();
      ADD_FAILURE() << "no failure";
    } catch (SealError e) {
      EXPECT_EQ(e, SealError::unknownKey);
    }
  }
  EXPECT_EQ(files.totalCalls(), 0);
  EXPECT_EQ(keys->calls(KeyOp::makeKey), 0);
}

// ---- create

TEST_F(StoreTest, CreateRecordsWhatItReturns) {
  // Times taken on both sides of the call bound the record's created time without the test having
  // to control the clock. The bounds are inclusive, since all three may fall in the same
  // millisecond.
  const std::int64_t before = nowMillis();
  // The repeated origin is deliberate: the list is recorded as given, in order and with
  // duplicates.
  LoadedKey made = store.create({kSite, "http://localhost:8080", "http://localhost:8080"});
  const std::int64_t after = nowMillis();

  EXPECT_EQ(made.record.kid.size(), 22u);
  EXPECT_TRUE(isKid(made.record.kid));
  EXPECT_EQ(made.record.origins, (std::vector<std::string>{kSite, "http://localhost:8080", "http://localhost:8080"}));
  EXPECT_GE(made.record.created, before);
  EXPECT_LE(made.record.created, after);
  // The record carries the wrapped key as base64 text, and decoding it gives the very bytes the
  // returned key reports.
  EXPECT_EQ(Codec::fromBase64(made.record.blob), made.key->wrapped());

  // The record on disk must decode to the one returned, field for field, because load in a later
  // process has nothing else to go by.
  EXPECT_EQ(decodeRecord(readText(store.recordPath(made.record.kid))), made.record);
  EXPECT_EQ(store.recordPath(made.record.kid), keysDir() + "/" + made.record.kid + ".json");

  LoadedKey loaded = store.load(made.record.kid, kSite);
  EXPECT_EQ(loaded.record, made.record);
  EXPECT_EQ(loaded.key->publicPoint(), made.key->publicPoint());

  // The same origins again make a second key under a new kid: create does not look for one to
  // reuse.
  EXPECT_NE(store.create({kSite}).record.kid, made.record.kid);
}

// The limits are one to eight origins, each of an accepted form. Every refusal has to come before
// a directory, a file or a key is made, which the three checks after the loop confirm for all
// cases together.
TEST_F(StoreTest, OriginListsThatAreRefusedBeforeAnythingIsMade) {
  // Eight is the largest count allowed. Port 99999 is there on purpose: the pattern limits the
  // port to five digits and not to 65535, while the six-digit port below is refused.
  const std::vector<std::string> eight{kSite, "https://b.example", "https://c.example", "http://localhost",
                                       "http://127.0.0.1:1", "https://d.example:99999", "https://e", "https://f"};
  std::vector<std::string> nine = eight;
  nine.push_back("https://g.example");
  std::vector<std::string> lastBad = eight;
  // The fault sits in the last place, so a check that stops early or looks only at the first
  // origin would let this list through.
  lastBad.back() = "https://f/";
  struct Case {
    const char* what;
    std::vector<std::string> origins;
  };
  const std::vector<Case> cases{
      {"none", {}},
      {"nine", nine},
      {"nine repeating one", std::vector<std::string>(9, kSite)},
      {"path", {kSite, "https://b.example/path"}},
      {"trailing slash", {"https://a.example/"}},
      {"upper case", {kSite, "https://B.example"}},
      {"six-digit port", {kSite, "https://b.example:123456"}},
      {"plain http elsewhere", {kSite, "http://example.com"}},
      {"other loopback", {kSite, "http://127.0.0.2"}},
      {"empty text", {kSite, ""}},
      {"last of eight bad", lastBad},
  };
  for (const Case& c : cases) {
    try {
      store.create(c.origins);
      ADD_FAILURE() << c.what;
    } catch (SealError e) {
      EXPECT_EQ(e, SealError::badOrigin) << c.what;
    }
  }
  EXPECT_FALSE(pathExists(tmp / "home"));
  EXPECT_EQ(files.totalCalls(), 0);
  EXPECT_EQ(keys->calls(KeyOp::makeKey), 0);

  // The list that the failing cases were built from is accepted unchanged, so they were refused
  // for their own fault and not for something in the base list.
  EXPECT_EQ(store.create(eight).record.origins, eight);
}

// The chip is asked for first. Without one, a good list, an empty one and one of nine bad origins
// all get noChip, and so does computerKey for text that is no origin. No file call is made in any
// of these cases.
TEST_F(StoreTest, NoChipIsReportedBeforeBadOrigins) {
  keys->setPresent(false);
  for (const std::vector<std::string>& origins :
       {std::vector<std::string>{kSite}, std::vector<std::string>{}, std::vector<std::string>(9, "bad")}) {
    try {
      store.create(origins);
      ADD_FAILURE();
    } catch (SealError e) {
      EXPECT_EQ(e, SealError::noChip);
    }
  }
  for (const char* site : {kSite, "not an origin"}) {
    try {
      store.computerKey(site);
      ADD_FAILURE();
    } catch (SealError e) {
      EXPECT_EQ(e, SealError::noChip);
    }
  }
  EXPECT_EQ(files.totalCalls(), 0);
}

// Errors of the file layer reach the caller with their errno, and a failing chip shows as
// KeyServiceError. None of them is turned into a SealError, which would read as a verdict on the
// request.
TEST_F(StoreTest, CreateFailuresPassThePlatformErrorOn) {
  files.failCall(Op::writeAtomic, EIO);
  EXPECT_EQ(errnoOf([&] { store.create({kSite}); }), EIO);
  // The keys directory was made before the failed write and stays, but it holds neither a record
  // nor a temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(keysDir()));

  // The record has its bits as it is written: no chmod comes after.
  const LoadedKey made = store.create({kSite});
  EXPECT_EQ(testing::modeOf(store.recordPath(made.record.kid)), 0600u);
  EXPECT_EQ(files.calls(Op::setMode), 0);

  files.failCall(Op::makeDirs, ENOSPC);
  SealStore elsewhere(tmp / "fresh", keys, files);
  EXPECT_EQ(errnoOf([&] { elsewhere.create({kSite}); }), ENOSPC);

  keys->failCall(KeyOp::makeKey);
  EXPECT_THROW(store.create({kSite}), KeyServiceError);
}

// ---- load and forget

TEST_F(StoreTest, KidsOutsideThePatternReadNoFile) {
  // Valid records planted under the names these kids would open.
  std::filesystem::create_directories(root + "/elsewhere");
  // Each entry breaks one rule: too short at 15, too long at 65, a slash, a climb out of the
  // directory, or a character outside the pattern next to enough valid ones. The last is built
  // with an explicit length of 17, because a plain literal would end at the zero byte and leave a
  // valid kid of 16.
  const std::vector<std::string> kids{"",
                                      std::string(15, 'a'),
                                      std::string(65, 'a'),
                                      "aaaaaaaaaaaaaaa/b",
                                      "../elsewhere/aaaaaaaaaaaaaaaa",
                                      "aaaaaaaaaaaaaaaa.",
                                      "aaaaaaaaaaaaaaaa ",
                                      "aaaaaaaaaaaaaaaa\n",
                                      "aaaaaaaaaaaaaaa=",
                                      "aaaaaaaaaaaaaaa+",
                                      std::string("aaaaaaaaaaaaaaaa\0", 17)};
  LoadedKey made = store.create({kSite});
  for (const std::string& kid : kids) {
    SessionKey record = made.record;
    record.kid = kid;
    // Names that are empty, hold a slash or hold a zero byte cannot be planted as an ordinary file
    // under keys. The rest are, so that a store that skipped the pattern would find a good record
    // and fail this test.
    if (kid.find('\0') == std::string::npos && kid.find('/') == std::string::npos && !kid.empty())
      plant(kid + ".json", record);
  }
  // The file the climbing kid would reach: keys/../elsewhere/ leads to this directory, so only the
  // pattern check keeps that record from being found.
  writeText(root + "/elsewhere/aaaaaaaaaaaaaaaa.json", encodeRecord(made.record));

  // Taken after the create, whose own file calls must not count. An unchanged total at the end
  // shows that a kid is judged before the file layer is used at all.
  const int before = files.totalCalls();
  for (const std::string& kid : kids) {
    for (bool forget : {false, true}) {
      try {
        if (forget)
          store.forget(kid, kSite);
        else
          store.load(kid, kSite);
        ADD_FAILURE() << kid;
      } catch (SealError e) {
        EXPECT_EQ(e, SealError::unknownKey) << kid;
      }
    }
  }
  EXPECT_EQ(files.totalCalls(), before);
}

// The shortest and longest kids allowed, 16 and 64 characters, and one with the ends of each range
// and both punctuation marks. The planted records carry a real wrapped key, so load can go all the
// way to restoring it.
TEST_F(StoreTest, KidsAtTheEdgesOfThePatternAreLookedUp) {
  LoadedKey made = store.create({kSite});
  for (const std::string& kid : {std::string(16, 'A'), std::string(64, 'z'), std::string("-_09azAZ-_09azAZ")}) {
    SessionKey record = made.record;
    record.kid = kid;
    plant(kid + ".json", record);
    EXPECT_EQ(store.load(kid, kSite).record, record) << kid;
  }
}

// Whatever leaves no usable key gets the one answer unknownKey, be it a damaged record, an
// unreadable file or an absent chip. LoadPassesOnFaultsThatMayPass holds the other half: faults
// that may pass must not get this answer.
TEST_F(StoreTest, LoadReportsWhatIsNoUsableKeyAsUnknownKey) {
  LoadedKey made = store.create({kSite, kOther});
  const SessionKey good = made.record;
  // A key service of its own acts as another chip: its wrapped keys are well formed, but the
  // fixture's service cannot restore them.
  const std::string foreignBlob = Codec::toBase64(SoftKeyService().makeKey(deviceOnlyAccess())->wrapped());
  struct Case {
    const char* what;
    std::function<void(SessionKey&)> change;
  };
  const std::vector<Case> cases{
      {"no origins", [](SessionKey& r) { r.origins.clear(); }},
      {"site only second", [](SessionKey& r) { r.origins = {kOther, kSite}; }},
      {"site with other case", [](SessionKey& r) { r.origins = {"https://A.example"}; }},
      {"blob with a line break", [](SessionKey& r) { r.blob.insert(8, "\n"); }},
      {"blob with a space", [](SessionKey& r) { r.blob += " "; }},
      {"blob cut by one character", [](SessionKey& r) { r.blob.pop_back(); }},
      {"blob in base64url", [](SessionKey& r) {
         std::replace(r.blob.begin(), r.blob.end(), '+', '-');
         std::replace(r.blob.begin(), r.blob.end(), '/', '_');
         // A given blob may happen to contain neither plus nor slash, and then the two
         // replacements would change nothing. Forcing the first two characters to "-_" makes sure
         // that the text is not plain base64.
         r.blob = "-_" + r.blob.substr(2);
       }},
      {"blob not a key", [](SessionKey& r) { r.blob = "QUJDRA=="; }},
      {"blob of another chip", [&](SessionKey& r) { r.blob = foreignBlob; }},
  };
  for (const Case& c : cases) {
    SessionKey record = good;
    c.change(record);
    plant(good.kid + ".json", record);
    // Guards the table itself: a change that left the record as it was would test nothing.
    EXPECT_NE(record, good) << c.what;
    try {
      store.load(good.kid, kSite);
      ADD_FAILURE() << c.what;
    } catch (SealError e) {
      EXPECT_EQ(e, SealError::unknownKey) << c.what;
    }
  }

  struct Fault {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<Fault> faults{
      {"broken JSON", [&] { writeText(store.recordPath(good.kid), "{\"kid\":"); }},
      {"empty file", [&] { writeText(store.recordPath(good.kid), ""); }},
      {"missing file", [&] { std::filesystem::remove(store.recordPath(good.kid)); }},
      {"a directory", [&] { std::filesystem::create_directories(store.recordPath(good.kid) + "/x"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(store.recordPath(good.kid).c_str(), 0600), 0); }},
      {"a symbolic link to the record", [&] {
         // The link points at a valid record in the same directory, so it is refused for being a
         // link and not for what it leads to.
         plant("elsewhere", good);
         std::filesystem::create_symlink(keysDir() + "/elsewhere", store.recordPath(good.kid));
       }},
      {"larger than any record", [&] { writeText(store.recordPath(good.kid), std::string(kRecordLimit + 1, ' ')); }},
      {"read refused", [&] { plant(good.kid + ".json", good); files.failCall(Op::readFile, EACCES); }},
      {"no such device", [&] { plant(good.kid + ".json", good); files.failCall(Op::readFile, ENXIO); }},
      // Used without its TPM: the record stays, for the TPM's return.
      {"no chip", [&] { plant(good.kid + ".json", good); keys->setPresent(false); }},
      {"chip fails and is gone", [&] {
         plant(good.kid + ".json", good);
         // Two failures are set because a failed restore is followed by the question whether the
         // chip is still there. When that fails too, the chip counts as gone. With the first
         // failure alone, load throws KeyServiceError instead.
         keys->failCall(KeyOp::restore);
         keys->failCall(KeyOp::available);
       }},
  };
  for (const Fault& f : faults) {
    // The earlier case may have left a directory with content, a FIFO or a link at this path.
    // remove_all clears each of them, and for a link it removes the link and not its target.
    std::filesystem::remove_all(store.recordPath(good.kid));
    f.arrange();
    try {
      store.load(good.kid, kSite);
      ADD_FAILURE() << f.what;
    } catch (SealError e) {
      EXPECT_EQ(e, SealError::unknownKey) << f.what;
    }
    // Undoes the "no chip" case, which unlike failCall lasts until it is taken back.
    keys->setPresent(true);
  }

  // With the record put back and the chip present, the same kid loads again, so the refusals above
  // came from the arranged faults and left nothing behind in the store.
  std::filesystem::remove_all(store.recordPath(good.kid));
  plant(good.kid + ".json", good);
  EXPECT_EQ(store.load(good.kid, kSite).record, good);
}

// A record that cannot be read just now, or a TPM that is there but fails
// just now, is no verdict on the key: "unknown_key" would tell the extension
// to make a new one, and its server's tokens bound to this one would be lost.
TEST_F(StoreTest, LoadPassesOnFaultsThatMayPass) {
  const SessionKey good = store.create({kSite}).record;
  // These errors say nothing about the file's content, so load passes each on with its errno.
  // EACCES and ENXIO, tested above, are answered with unknownKey instead.
  for (int error : {EIO, EMFILE, ENFILE, ENOMEM, EINTR}) {
    files.failCall(Op::readFile, error);
    EXPECT_EQ(errnoOf([&] { store.load(good.kid, kSite); }), error) << error;
  }
  struct Fault {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<Fault> faults{
      {"chip fails now", [&] { keys->failCall(KeyOp::restore); }},
      {"chip fails now and is busy", [&] { keys->failCall(KeyOp::restore); keys->setBusy(true); }},
  };
  for (const Fault& f : faults) {
    f.arrange();
    EXPECT_THROW(store.load(good.kid, kSite), KeyServiceError) << f.what;
    // Arranged a second time because load has used up the failure. Forget is held to the same
    // rule, since it restores the key as well before it removes anything.
    f.arrange();
    EXPECT_THROW(store.forget(good.kid, kSite), KeyServiceError) << f.what;
    keys->setBusy(false);
  }
  // The record stayed through every fault, and its key still signs.
  EXPECT_EQ(store.load(good.kid, kSite).record, good);
}

TEST_F(StoreTest, OnlyTheKeysOwnSiteForgetsIt) {
  LoadedKey made = store.create({kSite, kOther});
  LoadedKey kept = store.create({kSite});
  const std::string path = store.recordPath(made.record.kid);
  const std::string before = readText(path);

  for (const char* site : {kOther, "https://a.example:443"}) {
    try {
      store.forget(made.record.kid, site);
      ADD_FAILURE() << site;
    } catch (SealError e) {
      EXPECT_EQ(e, SealError::unknownKey);
    }
  }
  EXPECT_EQ(readText(path), before);

  store.forget(made.record.kid, kSite);
  EXPECT_FALSE(pathExists(path));
  try {
    store.forget(made.record.kid, kSite);
    ADD_FAILURE() << "forgotten twice";
  } catch (SealError e) {
    EXPECT_EQ(e, SealError::unknownKey);
  }
  // Forgetting one key leaves the site's other key in place and loadable.
  EXPECT_EQ(store.load(kept.record.kid, kSite).record, kept.record);
}

// A removal that fails leaves a live record behind, so the caller must learn of it. Even EACCES,
// which load treats as an unknown key when a read fails, is passed on here.
TEST_F(StoreTest, AFailedRemovalIsThePlatformsError) {
  for (int error : {EROFS, EIO, EACCES, EPERM, EBUSY}) {
    LoadedKey made = store.create({kSite});
    files.failCall(Op::remove, error);
    EXPECT_EQ(errnoOf([&] { store.forget(made.record.kid, kSite); }), error);
    EXPECT_TRUE(pathExists(store.recordPath(made.record.kid)));
  }
}

// Another host removes the record between this host's read and its removal.
class ForgottenMeanwhile final : public FaultyFiles {
 public:
  // The first call acts for the other host and takes the file away. The second is this host's own,
  // which now finds nothing, and its error goes to the store.
  void remove(const std::string& path) override {
    FaultyFiles::remove(path);
    FaultyFiles::remove(path);
  }
};

// The file was there for the read and gone for the removal. That ends as unknownKey, like a key
// that was already missing at the start, and not as a platform error.
TEST_F(StoreTest, AKeyForgottenByAnotherHostMeanwhileIsUnknown) {
  ForgottenMeanwhile racing;
  SealStore racer(root, keys, racing);
  LoadedKey made = store.create({kSite});
  try {
    racer.forget(made.record.kid, kSite);
    ADD_FAILURE() << "forgotten without a word";
  } catch (SealError e) {
    EXPECT_EQ(e, SealError::unknownKey);
  }
  EXPECT_FALSE(pathExists(store.recordPath(made.record.kid)));
}

// ---- callers

constexpr char kFirst[] = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
constexpr char kSecond[] = "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/";

// Returns the code with which a call was refused. If the call goes through, the test is marked
// failed, and the returned storeFailed differs from the unknownKey its callers compare with.
// Exceptions of other types pass through.
SealError refusalOf(const std::function<void()>& call) {
  try {
    call();
  } catch (SealError e) {
    return e;
  }
  ADD_FAILURE() << "no refusal";
  return SealError::storeFailed;
}

// A key is used only by the extension that made it: another one, handed the
// kid and site (public data), neither signs with it nor forgets it.
TEST_F(StoreTest, AKeyServesOnlyTheCallerThatMadeIt) {
  // Four stores on one root, chip and file layer that differ only in the caller they were given,
  // the last one in none. Any difference in their answers therefore comes from the caller.
  SealStore first{root, keys, files, kFirst}, second{root, keys, files, kSecond},
      firefox{root, keys, files, "seal@example.org"}, unnamed{root, keys, files};
  const SessionKey made = first.create({kSite}).record;
  EXPECT_EQ(made.maker, kFirst);
  EXPECT_EQ(decodeRecord(readText(store.recordPath(made.kid)))->maker, kFirst);
  const std::string before = readText(store.recordPath(made.kid));
  for (SealStore* other : {&second, &firefox}) {
    EXPECT_EQ(refusalOf([&] { other->load(made.kid, kSite); }), SealError::unknownKey) << other->caller();
    EXPECT_EQ(refusalOf([&] { other->forget(made.kid, kSite); }), SealError::unknownKey) << other->caller();
  }
  EXPECT_EQ(readText(store.recordPath(made.kid)), before);
  EXPECT_EQ(first.load(made.kid, kSite).record, made);
  // A host no caller was named to could have named any: it is refused nothing.
  EXPECT_EQ(unnamed.load(made.kid, kSite).record, made);

  // Keys made before makers were recorded, or by such a host, serve every caller.
  const SessionKey open = unnamed.create({kSite}).record;
  // The field is left out altogether rather than written as an empty text, so such a record looks
  // like one from before makers were recorded.
  EXPECT_EQ(Json::parse(readText(store.recordPath(open.kid))).count("maker"), 0u);
  for (SealStore* any : {&first, &second, &firefox}) EXPECT_EQ(any->load(open.kid, kSite).record, open);
  // A key without a maker may be forgotten by any caller as well, not only used.
  second.forget(open.kid, kSite);
  EXPECT_FALSE(pathExists(store.recordPath(open.kid)));
  first.forget(made.kid, kSite);
  EXPECT_FALSE(pathExists(store.recordPath(made.kid)));
}

// ---- pruning

// Lists in name order, ascending or descending, so that ties between
// records are decided by a known listing order.
class OrderedFiles final : public FaultyFiles {
 public:
  bool descending = false;
  // Sorts what the real directory gives, whose order is not specified, and turns it round on
  // request.
  std::vector<std::string> list(const std::string& dir) override {
    std::vector<std::string> names = FaultyFiles::list(dir);
    std::sort(names.begin(), names.end());
    if (descending) std::reverse(names.begin(), names.end());
    return names;
  }
};

class PruneTest : public StoreTest {
 protected:
  // 86,400,000 ms is 24 hours. Tests add small offsets to it, so a higher offset means a newer
  // record, while all of them stay far older than what create makes during the test.
  std::int64_t old = nowMillis() - 86'400'000;  // a day ago
};

// The limit counts the new record too. With 31 planted the new one is the 32nd and nothing goes;
// with 32 there are 33 and one goes; with 40 there are 41 and nine go. The planted ones go from
// the oldest up.
TEST_F(PruneTest, TheSiteKeepsItsNewest32) {
  struct Case {
    int planted;
    int removed;  // the oldest planted ones
  };
  for (const Case& c : {Case{0, 0}, Case{31, 0}, Case{32, 1}, Case{40, 9}}) {
    // Each case starts from an empty store, since records left by the case before would count
    // towards the 32.
    std::filesystem::remove_all(root);
    std::vector<std::string> names;
    for (int i = 0; i < c.planted; ++i) names.push_back(plantFor(kSite, i, old + i));
    LoadedKey made = store.create({kSite});
    for (int i = 0; i < c.planted; ++i)
      EXPECT_EQ(pathExists(keysDir() + "/" + names[i]), i >= c.removed) << c.planted << " planted, " << i;
    EXPECT_TRUE(pathExists(store.recordPath(made.record.kid)));
    EXPECT_EQ(recordsOf(kSite).size(), static_cast<std::size_t>(std::min(c.planted + 1, 32)));
  }
}

// Only readable records whose first origin is the site take part. Its 33 planted ones and the new
// one make 34, so numbers 100 and 101 go. The other site keeps all 45 of its own, though that is
// more than 32, because a create prunes for its own site only.
TEST_F(PruneTest, OtherSitesAndUnreadableEntriesAreNeverTouched) {
  for (int i = 0; i < 40; ++i) plantFor(kOther, i, old - 1000 + i);
  // These are the oldest records of all. If a mention among the extra origins counted, they would
  // be the first to go.
  for (int i = 40; i < 45; ++i)  // the site only among the extra origins
    plant(plantedKid(i) + ".json", SessionKey{plantedKid(i), {kOther, kSite}, old - 5000, "QUJD"});
  for (int i = 100; i < 133; ++i) plantFor(kSite, i, old + i);
  // None of these decodes as a record, though some name the site: one is cut off, one is a whole
  // record with a zero byte after it, and one has its time as text. Unreadable content must be
  // left alone, as it cannot be said whose it is.
  const std::vector<std::pair<std::string, std::string>> broken{
      {"broken.json", "{\"kid\":\"x\",\"origins\":[\"https://a.example\"],"},
      {"empty.json", ""},
      {".hidden", "not json"},
      {"zero.json", encodeRecord(SessionKey{"z", {kSite}, 0, "QUJD"}) + std::string(1, '\0')},
      {"string-created.json", R"({"kid":"s","origins":["https://a.example"],"created":"1","blob":""})"},
  };
  for (const auto& [name, text] : broken) writeText(keysDir() + "/" + name, text);
  std::filesystem::create_directory(keysDir() + "/dir.json");
  ASSERT_EQ(::mkfifo((keysDir() + "/fifo.json").c_str(), 0600), 0);  // must not stall the listing walk
  const auto otherBefore = recordsOf(kOther);

  store.create({kSite});
  EXPECT_EQ(recordsOf(kOther), otherBefore);
  EXPECT_EQ(otherBefore.size(), 45u);
  for (const auto& [name, text] : broken) EXPECT_EQ(readText(keysDir() + "/" + name), text) << name;
  EXPECT_TRUE(pathExists(keysDir() + "/dir.json"));
  EXPECT_TRUE(pathExists(keysDir() + "/fifo.json"));
  EXPECT_EQ(recordsOf(kSite).size(), 32u);
  EXPECT_FALSE(pathExists(keysDir() + "/" + plantedKid(100) + ".json"));
  EXPECT_FALSE(pathExists(keysDir() + "/" + plantedKid(101) + ".json"));
}

// Each caller keeps its own 32 per site: another extension's creates, or
// those of a host with no caller, never evict them.
TEST_F(PruneTest, EachCallerKeepsItsOwn32PerSite) {
  // Like plantFor, but with a maker, and it returns the whole path. An empty maker plants a record
  // as a host without a caller would write it.
  auto plantBy = [&](const std::string& maker, int n, std::int64_t created) {
    const std::string kid = plantedKid(n);
    SessionKey record{kid, {kSite}, created, "QUJD"};
    record.maker = maker;
    plant(kid + ".json", record);
    return keysDir() + "/" + kid + ".json";
  };
  std::vector<std::string> firsts, opens;
  for (int i = 0; i < 32; ++i) firsts.push_back(plantBy(kFirst, i, old + i));
  for (int i = 32; i < 64; ++i) opens.push_back(plantBy("", i, old + i));
  SealStore second{root, keys, files, kSecond};
  // More than 32, so the second caller prunes its own records down to 32. Together with the 32 of
  // the first caller and the 32 without a maker, that makes the 96 counted below.
  for (int i = 0; i < 40; ++i) second.create({kSite});
  for (const std::string& path : firsts) EXPECT_TRUE(pathExists(path)) << path;
  for (const std::string& path : opens) EXPECT_TRUE(pathExists(path)) << path;
  EXPECT_EQ(recordsOf(kSite).size(), 96u);

  SealStore first{root, keys, files, kFirst};
  // The first caller now has 33 records and loses its oldest. The create after it, by the store
  // without a caller, does the same to the group without a maker, so the total stays at 96.
  first.create({kSite});
  EXPECT_FALSE(pathExists(firsts[0]));
  for (std::size_t i = 1; i < firsts.size(); ++i) EXPECT_TRUE(pathExists(firsts[i])) << firsts[i];
  store.create({kSite});
  EXPECT_FALSE(pathExists(opens[0]));
  EXPECT_EQ(recordsOf(kSite).size(), 96u);
}

// The site has 31 ordinary records, two under odd names and the new one: 34, so the two oldest go,
// which are the odd ones. Their kids do not match their file names, so building the path from the
// kid would miss them. Pruning has to use the name from the listing.
TEST_F(PruneTest, ARecordUnderAnyNameIsRemovedByThatName) {
  for (int i = 0; i < 31; ++i) plantFor(kSite, i, old + 100 + i);
  plant("stray.txt", SessionKey{plantedKid(90), {kSite}, old + 1, "QUJD"});
  plant(".hidden", SessionKey{plantedKid(91), {kSite}, old, "QUJD"});
  store.create({kSite});
  EXPECT_FALSE(pathExists(keysDir() + "/stray.txt"));
  EXPECT_FALSE(pathExists(keysDir() + "/.hidden"));
  EXPECT_EQ(recordsOf(kSite).size(), 32u);
}

// Thirty newer records, two ties and the new one make 33, so exactly one tie goes. Listed in
// ascending order tie-b comes later and goes; in descending order it is tie-a. The sort by age
// must therefore keep the listing order among equals.
TEST_F(PruneTest, AmongEqualTimesTheLaterInTheListingGoes) {
  for (bool descending : {false, true}) {
    std::filesystem::remove_all(root);
    OrderedFiles ordered;
    ordered.descending = descending;
    SealStore listed(root, keys, ordered);
    for (int i = 0; i < 30; ++i) plantFor(kSite, i, old + 100 + i);
    plant("tie-a.json", SessionKey{"tie-a", {kSite}, old, "QUJD"});
    plant("tie-b.json", SessionKey{"tie-b", {kSite}, old, "QUJD"});
    listed.create({kSite});  // with it, the ties are 32nd and 33rd
    EXPECT_EQ(pathExists(keysDir() + "/tie-a.json"), !descending);
    EXPECT_EQ(pathExists(keysDir() + "/tie-b.json"), descending);
    EXPECT_EQ(recordsOf(kSite).size(), 32u);
  }
}

// A sync that fails after the record's rename: the answer is a fault, and
// nothing is undone, so the record stays unknown to the extension and counts
// towards the site's 32 like any other until pruning's turn comes.
TEST_F(PruneTest, ARecordWhoseSyncFailedStaysAndCounts) {
  std::vector<std::string> names;
  for (int i = 0; i < 32; ++i) names.push_back(plantFor(kSite, i, old + i));
  // Unlike failCall, this lets the write happen and reports the error afterwards, so the record is
  // on disk although create fails.
  files.failAfterCall(Op::writeAtomic, EIO);
  EXPECT_EQ(errnoOf([&] { store.create({kSite}); }), EIO);
  // All 33 are still there: the error ended create before its pruning, which the next successful
  // create makes up for.
  ASSERT_EQ(recordsOf(kSite).size(), 33u);
  // The one record that was not planted is the one whose create failed. Its kid was never
  // returned, so it can only be found by comparing names.
  std::string orphan;
  for (const std::string& name : recordsOf(kSite))
    if (std::find(names.begin(), names.end(), name) == names.end()) orphan = name;
  ASSERT_FALSE(orphan.empty());

  // The 33 records and this one make 34, so two go: names[0] and names[1]. The orphan was made
  // today and is newer than all the planted ones, so it stays.
  const LoadedKey made = store.create({kSite});
  EXPECT_EQ(recordsOf(kSite).size(), 32u);
  EXPECT_TRUE(pathExists(keysDir() + "/" + orphan));
  EXPECT_TRUE(pathExists(store.recordPath(made.record.kid)));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(pathExists(keysDir() + "/" + names[i])) << i;
  EXPECT_TRUE(pathExists(keysDir() + "/" + names[2]));
}

// All planted records lie up to an hour ahead, so by time alone the new one would be the oldest of
// the 33 and go at once. The record just made is exempt from its own create's pruning, or create
// would hand out a key whose record is already gone.
TEST_F(PruneTest, TheNewRecordSurvivesAClockThatWentBack) {
  const std::int64_t future = nowMillis() + 3'600'000;
  std::vector<std::string> names;
  for (int i = 0; i < 32; ++i) names.push_back(plantFor(kSite, i, future + i));
  LoadedKey made = store.create({kSite});

  EXPECT_EQ(store.load(made.record.kid, kSite).record, made.record);
  // Its place came from the oldest of the others.
  EXPECT_FALSE(pathExists(keysDir() + "/" + names[0]));
  for (int i = 1; i < 32; ++i) EXPECT_TRUE(pathExists(keysDir() + "/" + names[i])) << i;
  EXPECT_EQ(recordsOf(kSite).size(), 32u);

  // For the next new one, the first is just the oldest of the others.
  LoadedKey second = store.create({kSite});
  // The exemption lasts for one create. There are 33 again, and the record from the first create
  // has the earliest time of those that may go.
  EXPECT_TRUE(pathExists(store.recordPath(second.record.kid)));
  EXPECT_FALSE(pathExists(store.recordPath(made.record.kid)));
  for (int i = 1; i < 32; ++i) EXPECT_TRUE(pathExists(keysDir() + "/" + names[i])) << i;
}

// Pruning is a side task: once the record is written, create succeeds whether or not old ones can
// be removed. With 34 planted and one new there are 35, hence three removals, and a failure of one
// must not stop the others.
TEST_F(PruneTest, FailuresOnTheWayAreIgnored) {
  std::vector<std::string> names;
  for (int i = 0; i < 34; ++i) names.push_back(plantFor(kSite, i, old + i));
  // Three to remove; the first removal fails, the next two are still made.
  files.failCall(Op::remove, EBUSY);
  LoadedKey made = store.create({kSite});
  // Failed attempts are listed too, in the order they were made. The check has to end the test on
  // any other count, since the lines below index three entries.
  ASSERT_EQ(files.paths(Op::remove).size(), 3u);
  EXPECT_TRUE(pathExists(files.paths(Op::remove)[0]));
  EXPECT_FALSE(pathExists(files.paths(Op::remove)[1]));
  EXPECT_FALSE(pathExists(files.paths(Op::remove)[2]));
  EXPECT_TRUE(pathExists(store.recordPath(made.record.kid)));

  // A failed listing leaves everything as it was, and create still succeeds.
  const auto before = recordsOf(kSite);
  files.failCall(Op::list, EIO);
  LoadedKey next = store.create({kSite});
  auto after = recordsOf(kSite);
  // Taking the new record out has to leave the list from before, which shows that no record was
  // removed when the listing failed.
  after.erase(std::find(after.begin(), after.end(), next.record.kid + ".json"));
  EXPECT_EQ(after, before);

}

// Fails every read of one path: an entry that cannot be read now.
class OneUnreadable final : public FaultyFiles {
 public:
  std::string path;
  // Fails by path and each time, where failCall would hit only the next read, whichever file that
  // is. Other paths are read as usual.
  std::string readFile(const std::string& p, std::size_t limit) override {
    if (p == path) throw std::system_error(EIO, std::generic_category(), p);
    return FaultyFiles::readFile(p, limit);
  }
};

// The oldest of 33 planted records cannot be read, so its site is unknown and it takes no part.
// The other 32 and the new one make 33, and names[1] goes. The last count is 33 because recordsOf
// reads the disk directly and sees names[0] as well.
TEST_F(PruneTest, AnEntryThatCannotBeReadIsNeitherCountedNorRemoved) {
  OneUnreadable unreadable;
  SealStore guarded(root, keys, unreadable);
  std::vector<std::string> names;
  for (int i = 0; i < 33; ++i) names.push_back(plantFor(kSite, i, old + i));
  unreadable.path = keysDir() + "/" + names[0];  // the oldest
  guarded.create({kSite});
  // 32 readable old ones and the new one: the oldest readable goes instead.
  EXPECT_TRUE(pathExists(keysDir() + "/" + names[0]));
  EXPECT_FALSE(pathExists(keysDir() + "/" + names[1]));
  EXPECT_EQ(recordsOf(kSite).size(), 33u);
}

// Another host's pruning removes this host's new record before it lists.
class PrunedByAnother final : public FaultyFiles {
 public:
  // Stands for pruning elsewhere at the worst moment: whatever was not planted is removed from the
  // disk before the listing is handed over, and is missing from it as well.
  std::vector<std::string> list(const std::string& dir) override {
    std::vector<std::string> names;
    for (std::string& name : FaultyFiles::list(dir)) {
      if (name.starts_with("planted")) names.push_back(std::move(name));
      else FaultyFiles::remove(dir + "/" + name);
    }
    return names;
  }
};

// The new record is gone, so no place may be kept for it: of the 34 planted, two go and 32 stay.
// Counting it regardless would remove a third and leave the site with 31. Create itself still
// succeeds.
TEST_F(PruneTest, ANewRecordAnotherHostRemovedLeavesTheSite32) {
  PrunedByAnother pruning;
  SealStore racing(root, keys, pruning);
  std::vector<std::string> names;
  for (int i = 0; i < 34; ++i) names.push_back(plantFor(kSite, i, old + i));
  LoadedKey made = racing.create({kSite});
  EXPECT_FALSE(pathExists(store.recordPath(made.record.kid)));
  for (int i = 0; i < 34; ++i) EXPECT_EQ(pathExists(keysDir() + "/" + names[i]), i >= 2) << i;
  EXPECT_EQ(recordsOf(kSite).size(), 32u);
}

// Sets the entry's modification time `seconds` into the past.
void backdate(const std::string& path, std::int64_t seconds) {
  const timespec when{static_cast<time_t>(::time(nullptr) - seconds), 0};
  const timespec times[2] = {when, when};
  // With AT_SYMLINK_NOFOLLOW the time of a link itself would be set, not that of its target. A
  // failure here marks the test as failed but ends only this helper.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// With 31 planted records the new one is the 32nd, so nothing may be pruned. Two of the
// temporaries hold a whole, brand-new record of the site, and counting either would cost a planted
// one. Create clears old temporaries from both directories, and leaves recent ones, which may
// belong to a write still under way.
TEST_F(PruneTest, LeftoversOfKilledHostsNeverCountAndStaleOnesGo) {
  std::vector<std::string> names;
  for (int i = 0; i < 31; ++i) names.push_back(plantFor(kSite, i, old + i));
  const std::string tmp0 = std::string(kTemporaryPrefix);
  struct Leftover {
    std::string path;
    std::string text;
    bool stale;
  };
  const std::string complete = encodeRecord(SessionKey{plantedKid(99), {kSite}, nowMillis(), "QUJD"});
  std::filesystem::create_directories(root + "/computer");
  const std::vector<Leftover> leftovers{
      {keysDir() + "/" + tmp0 + "Ab12Cd", complete, true},
      {keysDir() + "/" + tmp0 + "Ef34Gh", "", true},
      {keysDir() + "/" + tmp0 + "Ij56Kl", complete, false},  // a write under way in another host
      {root + "/computer/" + tmp0 + "Mn78Op", "wrapped key bytes", true},
      {root + "/computer/" + tmp0 + "Qr90St", "wrapped key bytes", false},
  };
  for (const Leftover& l : leftovers) {
    writeText(l.path, l.text);
    // Thirty seconds past the limit, so the outcome does not hang on rounding. The others keep the
    // time of their writing, just now.
    if (l.stale) backdate(l.path, kStaleTemporarySeconds + 30);
  }
  LoadedKey made = store.create({kSite});
  for (const Leftover& l : leftovers) EXPECT_EQ(pathExists(l.path), !l.stale) << l.path;
  for (const std::string& name : names) EXPECT_TRUE(pathExists(keysDir() + "/" + name)) << name;
  EXPECT_TRUE(pathExists(store.recordPath(made.record.kid)));
  // Only the temporaries were asked their age.
  EXPECT_EQ(files.calls(Op::ageSeconds), 5);
}

// Size is checked before content. The padded record would be the site's oldest if it were read, so
// leaving it in place shows it was not counted; the 32 ordinary ones and the new one make 33, and
// number 0 goes.
TEST_F(PruneTest, AnOversizedEntryCostsNoReadAndIsNeitherCountedNorRemoved) {
  for (int i = 0; i < 32; ++i) plantFor(kSite, i, old + i);
  // A record too large to be one of ours, though it reads as the site's oldest.
  SessionKey padded{plantedKid(90), {kSite}, old - 1, std::string(kRecordLimit, 'A')};
  plant("padded.json", padded);
  {
    const int fd = ::open((keysDir() + "/huge.json").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Gives the file a length of 4 GiB without writing data. A store that read it whole would need
    // that much memory.
    ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);  // sparse
    ::close(fd);
  }
  store.create({kSite});
  EXPECT_TRUE(pathExists(keysDir() + "/padded.json"));
  EXPECT_TRUE(pathExists(keysDir() + "/huge.json"));
  EXPECT_FALSE(pathExists(keysDir() + "/" + plantedKid(0) + ".json"));
  EXPECT_EQ(recordsOf(kSite).size(), 32u);
}

// ---- computer keys

TEST_F(StoreTest, AComputerKeyIsMadeOnceAndReused) {
  std::unique_ptr<SigningKey> first = store.computerKey(kSite);
  const std::string path = store.computerKeyPath(kSite);
  // The key file is the wrapped key itself, byte for byte, with no record around it.
  EXPECT_EQ(readText(path), textOf(first->wrapped()));
  const int writes = files.calls(Op::writeAtomic);
  const int made = keys->calls(KeyOp::makeKey);

  // The second call restores the key from the file: the public point is the same, and neither a
  // write nor a new key is added to the counts taken above.
  std::unique_ptr<SigningKey> again = store.computerKey(kSite);
  EXPECT_EQ(again->publicPoint(), first->publicPoint());
  EXPECT_EQ(files.calls(Op::writeAtomic), writes);
  EXPECT_EQ(keys->calls(KeyOp::makeKey), made);

  // Another store on the same root and chip, as a second host would be.
  SealStore second(root, keys);
  EXPECT_EQ(second.computerKey(kSite)->publicPoint(), first->publicPoint());
}

// The name is the base64url form of the digest of the site's text, 43 characters without padding
// for 32 bytes, so no character of a site can upset the path. The text is taken as it stands: with
// ":443" it names another file and another key. Changing this scheme would cut sites off from the
// keys they have.
TEST_F(StoreTest, AComputerKeyFileIsNamedByTheSitesDigest) {
  // base64url(SHA-256("https://a.example")), worked out independently.
  EXPECT_EQ(store.computerKeyPath(kSite), root + "/computer/OGEsllqcTDXXE0OZGYBK2WDrVNCtQbQ2L_2FND1Lu08.key");
  EXPECT_EQ(store.computerKeyPath("https://a.example:443"),
            root + "/computer/lbfD9lzWvOhPAZ1a5qmAk1RgZAX5g3RUY5wEyhkLKI0.key");

  auto a = store.computerKey(kSite);
  auto withPort = store.computerKey("https://a.example:443");
  EXPECT_NE(a->publicPoint(), withPort->publicPoint());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root + "/computer"), {}), 2);
}

// Bytes that cannot become a key on this chip are moved aside, not overwritten, and a new key
// takes the path. The cases run on one store in turn, so each starts from the key the last one
// made, and the kept copies add up.
TEST_F(StoreTest, AComputerKeyThatNoLongerRestoresIsKeptAsideAndReplaced) {
  const std::string path = store.computerKeyPath(kSite);
  const std::string foreign = textOf(SoftKeyService().makeKey(deviceOnlyAccess())->wrapped());
  struct Case {
    // The result is empty for the removed file, where there is nothing to keep. An empty string is
    // different: the emptied file still counts as a file and is kept.
    const char* what;
    // Damages the site's key file and gives the bytes that must be kept.
    std::function<std::optional<std::string>(const std::string& old)> damage;
  };
  const std::vector<Case> cases{
      {"emptied", [&](const std::string&) { writeText(path, ""); return std::string(); }},
      {"cut short", [&](const std::string& old) {
         writeText(path, old.substr(0, old.size() / 2));
         return old.substr(0, old.size() / 2);
       }},
      {"one bit flipped", [&](std::string old) { old[old.size() / 2] ^= 1; writeText(path, old); return old; }},
      {"another chip's key", [&](const std::string&) { writeText(path, foreign); return foreign; }},
      {"removed", [&](const std::string&) { std::filesystem::remove(path); return std::nullopt; }},
      {"larger than any key", [&](const std::string& old) {
         writeText(path, old + std::string(kKeyFileLimit, 'x'));
         return old + std::string(kKeyFileLimit, 'x');
       }},
  };
  for (const Case& c : cases) {
    std::unique_ptr<SigningKey> before = store.computerKey(kSite);
    const std::optional<std::string> damaged = c.damage(readText(path));
    std::unique_ptr<SigningKey> after = store.computerKey(kSite);
    EXPECT_NE(after->publicPoint(), before->publicPoint()) << c.what;
    EXPECT_EQ(readText(path), textOf(after->wrapped())) << c.what;
    EXPECT_EQ(modeOf(path), 0600u) << c.what;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << c.what;
    if (damaged) {
      const std::vector<std::string> kept = keptOf(kSite);
      // Exactly one kept copy must hold the damaged bytes: none would mean they were lost, two
      // that they were kept twice.
      EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [&](const std::string& k) { return readText(k) == *damaged; }), 1)
          << c.what;
    }
  }
  // Six cases, of which the removed file leaves nothing to keep.
  EXPECT_EQ(keptOf(kSite).size(), 5u);
  EXPECT_EQ(keyFilesIn(root + "/computer"), 1);
}

// The link leads to bytes that would restore, so only its being a link can lead to its
// replacement. Afterwards the path holds a regular file with a key of its own, the target is
// unchanged, and the kept entry is the link itself, not a copy of what it pointed to.
TEST_F(StoreTest, ALinkAtTheKeyPathIsKeptAsideNeverReadThrough) {
  const std::string path = store.computerKeyPath(kSite);
  const std::string own = textOf(store.computerKey(kSite)->wrapped());
  // Even to the site's own key: the link is moved, never written through.
  writeText(tmp / "elsewhere.key", own);
  std::filesystem::remove(path);
  std::filesystem::create_symlink(tmp / "elsewhere.key", path);

  std::unique_ptr<SigningKey> after = store.computerKey(kSite);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  EXPECT_EQ(readText(path), textOf(after->wrapped()));
  EXPECT_EQ(readText(tmp / "elsewhere.key"), own);
  const std::vector<std::string> kept = keptOf(kSite);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(kept[0])));
}

// A directory or device where the key file belongs is nothing this host
// made: it is left as it is, and every create fails until someone looks.
TEST_F(StoreTest, ANonFileAtTheKeyPathIsLeftAloneAndAFault) {
  const std::string path = store.computerKeyPath(kSite);
  struct Case {
    const char* what;
    std::function<void()> plant;
    int error;
  };
  const std::vector<Case> cases{
      {"a directory", [&] { std::filesystem::create_directories(path + "/inside"); }, EISDIR},
      {"an empty directory", [&] { std::filesystem::create_directories(path); }, EISDIR},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, EINVAL},
  };
  for (const Case& c : cases) {
    // Each case needs an empty directory, as the count below expects the planted entry to be the
    // only one.
    std::filesystem::remove_all(root + "/computer");
    std::filesystem::create_directories(root + "/computer");
    c.plant();
    const auto type = std::filesystem::symlink_status(path).type();
    EXPECT_EQ(errnoOf([&] { store.computerKey(kSite); }), c.error) << c.what;
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), type) << c.what;
    // One entry means that nothing was moved aside and no temporary file was left. That no key was
    // made either shows that the path is judged before the chip is asked for one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root + "/computer"), {}), 1) << c.what;
    EXPECT_EQ(keys->calls(KeyOp::makeKey), 0) << c.what;
  }
}

// A failed read says nothing about the bytes, so the file may not be treated as dead: replacing it
// would change the site's computer key for a fault that passes. EACCES is passed on here too,
// although load answers it with unknownKey.
TEST_F(StoreTest, AKeyFileThatCannotBeReadNowStaysAndTheFailurePassesOn) {
  std::unique_ptr<SigningKey> key = store.computerKey(kSite);
  const std::string path = store.computerKeyPath(kSite);
  const std::string bytes = readText(path);
  for (int error : {EIO, EMFILE, ENFILE, EACCES, EPERM, ENOMEM, EAGAIN, EINTR}) {
    files.failCall(Op::readFile, error);
    EXPECT_EQ(errnoOf([&] { store.computerKey(kSite); }), error) << error;
    EXPECT_EQ(readText(path), bytes) << error;
  }
  // A path through a non-directory names nothing; judged again under the
  // lock, the key is there, and nothing is made.
  files.failCall(Op::readFile, ENOTDIR);
  EXPECT_EQ(store.computerKey(kSite)->publicPoint(), key->publicPoint());
  EXPECT_EQ(readText(path), bytes);
  // One write and one new key in the whole test, both from the first call.
  EXPECT_EQ(files.calls(Op::writeAtomic) + files.calls(Op::writeNew), 1);
  EXPECT_EQ(keys->calls(KeyOp::makeKey), 1);
  EXPECT_EQ(store.computerKey(kSite)->publicPoint(), key->publicPoint());
}

// Another host stores the site's key between this host's read and its write.
class RacedFiles final : public FaultyFiles {
 public:
  std::function<void(const std::string& path)> otherHost;
  std::function<void(const std::string& path)> thenSomeoneElse;
  // Runs one hook before the real write and one after it. The result is taken in between and
  // passed on unchanged, so the store hears what its own write did and not what the second hook
  // left behind.
  bool writeNew(const std::string& path, std::string_view bytes, mode_t mode) override {
    if (otherHost) otherHost(path);
    const bool stored = FaultyFiles::writeNew(path, bytes, mode);
    if (thenSomeoneElse) thenSomeoneElse(path);
    return stored;
  }
};

// The key file is written only where none exists, so the first host to store one decides, and a
// host that comes second has to drop its own key and use the stored one. The three parts let the
// other host store a good key, then garbage, then a key that vanishes again.
TEST_F(StoreTest, TheFirstStoredComputerKeyIsTheSitesForEveryHost) {
  RacedFiles raced;
  SealStore racing(root, keys, raced);
  std::unique_ptr<SigningKey> other = keys->makeKey(deviceOnlyAccess());
  const std::string otherBytes = textOf(other->wrapped());
  const std::string path = store.computerKeyPath(kSite);

  // The other host's key wins, though this host made one too.
  raced.otherHost = [&](const std::string& p) { writeText(p, otherBytes); };
  std::unique_ptr<SigningKey> got = racing.computerKey(kSite);
  EXPECT_EQ(got->publicPoint(), other->publicPoint());
  EXPECT_EQ(readText(path), otherBytes);
  // One by the test for the other host and one by the racing store, which had already made its key
  // when it found the path taken.
  EXPECT_EQ(keys->calls(KeyOp::makeKey), 2);
  EXPECT_EQ(raced.calls(Op::writeAtomic), 0);
  // The losing key leaves no file behind, neither a temporary nor a kept copy.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root + "/computer"), {}), 1);

  // It stored bytes that never restore: those are kept aside and replaced.
  std::filesystem::remove(path);
  // Clears itself after the first write, so that the store's next attempt, once the garbage is out
  // of the way, meets an empty path.
  raced.otherHost = [&](const std::string& p) {
    writeText(p, "garbage");
    raced.otherHost = nullptr;
  };
  got = racing.computerKey(kSite);
  EXPECT_EQ(readText(path), textOf(got->wrapped()));
  EXPECT_NE(got->publicPoint(), other->publicPoint());
  ASSERT_EQ(keptOf(kSite).size(), 1u);
  EXPECT_EQ(readText(keptOf(kSite)[0]), "garbage");
  std::filesystem::remove(keptOf(kSite)[0]);

  // Stored and removed again at once: no key is handed out that is not stored.
  std::filesystem::remove(path);
  // The store's write finds the path taken, but the file is gone when the store looks for the
  // winner's key. It then fails with EAGAIN rather than return a key that no other host could
  // find.
  raced.otherHost = [&](const std::string& p) { writeText(p, otherBytes); };
  raced.thenSomeoneElse = [&](const std::string& p) { std::filesystem::remove(p); };
  EXPECT_EQ(errnoOf([&] { racing.computerKey(kSite); }), EAGAIN);
  EXPECT_FALSE(pathExists(path));

  raced.otherHost = nullptr;
  raced.thenSomeoneElse = nullptr;
  got = racing.computerKey(kSite);
  EXPECT_EQ(readText(path), textOf(got->wrapped()));
  EXPECT_EQ(modeOf(path), 0600u);
}

// A chip that throws on restore differs from one that answers that the bytes are no key of its
// own. Only the second makes a file dead. Here the file has to stay, nothing is written, and the
// next call gives the same key.
TEST_F(StoreTest, APassingChipFaultNeverCostsTheSiteItsKey) {
  std::unique_ptr<SigningKey> key = store.computerKey(kSite);
  const std::string path = store.computerKeyPath(kSite);
  const std::string bytes = readText(path);
  const int writes = files.calls(Op::writeAtomic);

  keys->failCall(KeyOp::restore);
  EXPECT_THROW(store.computerKey(kSite), KeyServiceError);
  EXPECT_EQ(readText(path), bytes);
  EXPECT_EQ(files.calls(Op::writeAtomic), writes);
  EXPECT_EQ(keys->calls(KeyOp::makeKey), 1);

  EXPECT_EQ(store.computerKey(kSite)->publicPoint(), key->publicPoint());
}

// Walks through the steps of making a computer key and fails each in turn: the site's form, the
// directory, the write, the move aside. After each one the disk must be in a state from which the
// next call can go on.
TEST_F(StoreTest, ComputerKeyFailures) {
  try {
    store.computerKey("https://a.example/");
    ADD_FAILURE();
  } catch (SealError e) {
    EXPECT_EQ(e, SealError::badOrigin);
  }
  EXPECT_FALSE(pathExists(tmp / "home"));

  const std::string path = store.computerKeyPath(kSite);
  // The third argument picks the third makeDirs call, so the first two directories are made and
  // the computer directory is the one that fails.
  files.failCall(Op::makeDirs, ENOSPC, 3);  // root, keys, then computer
  EXPECT_EQ(errnoOf([&] { store.computerKey(kSite); }), ENOSPC);
  EXPECT_FALSE(pathExists(root + "/computer"));

  files.failCall(Op::writeNew, EIO);
  EXPECT_EQ(errnoOf([&] { store.computerKey(kSite); }), EIO);
  EXPECT_FALSE(pathExists(path));
  // A failed write after the dead file is moved aside loses nothing: the
  // bytes stay kept, and the next call makes the key.
  writeText(path, "bytes that never restore");
  files.failCall(Op::writeNew, EIO);
  EXPECT_EQ(errnoOf([&] { store.computerKey(kSite); }), EIO);
  EXPECT_FALSE(pathExists(path));
  ASSERT_EQ(keptOf(kSite).size(), 1u);
  EXPECT_EQ(readText(keptOf(kSite)[0]), "bytes that never restore");
  // Here the move itself fails. The dead file must stay at the path as it was, because writing the
  // new key regardless would destroy bytes that had not been kept.
  files.failCall(Op::rename, EIO);
  writeText(path, "other bytes that never restore");
  EXPECT_EQ(errnoOf([&] { store.computerKey(kSite); }), EIO);
  EXPECT_EQ(readText(path), "other bytes that never restore");
  std::filesystem::remove(path);
  // The kept copy is removed because the listing at the end of the test expects one entry only.
  std::filesystem::remove(keptOf(kSite)[0]);

  // The new key file has its bits as it is written: no chmod comes after.
  store.computerKey(kSite);
  const std::string written = readText(path);
  EXPECT_TRUE(keys->restore(bytesOf(written)));
  EXPECT_EQ(testing::modeOf(path), 0600u);
  EXPECT_EQ(files.calls(Op::setMode), 0);

  // A directory in the key file's place: nothing is written, and no
  // temporary file is left beside it.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path + "/inside");
  EXPECT_EQ(errnoOf([&] { store.computerKey(kSite); }), EISDIR);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root + "/computer")) left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>{path});
}

// A store root used by two TPMs in turn (a test TPM pointed at the real
// store, a roaming home, a cleared TPM): back on either, the site's computer
// key is that TPM's first one, so a relying party that pins "ck" never sees
// a third computer.
TEST_F(StoreTest, AStoreUsedByTwoChipsInTurnKeepsEachChipsFirstKey) {
  // A second key service with a secret of its own, so neither chip can restore the other's keys.
  // Both stores work on the same root.
  std::shared_ptr<SoftKeyService> otherChip = std::make_shared<SoftKeyService>();
  SealStore other(root, otherChip, files);
  const PublicPoint first = store.computerKey(kSite)->publicPoint();
  // This call finds the first chip's key at the path, cannot restore it, moves it aside and makes
  // its own. From here on the two swap places: each store finds its key among the kept copies and
  // puts it back.
  const PublicPoint otherFirst = other.computerKey(kSite)->publicPoint();
  EXPECT_NE(first, otherFirst);
  for (int turn = 0; turn < 10; ++turn) {
    EXPECT_EQ(store.computerKey(kSite)->publicPoint(), first) << turn;
    EXPECT_EQ(other.computerKey(kSite)->publicPoint(), otherFirst) << turn;
  }
  // Twenty-two calls in all, but one new key for each chip.
  EXPECT_EQ(keys->calls(KeyOp::makeKey) + otherChip->calls(KeyOp::makeKey), 2);
  // Neither key was ever destroyed: one at the path, the other kept aside.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root + "/computer"), {}), 2);
}

// Hosts on one TPM meet a dead key file at once; whoever moves it aside, makes
// the site's first key or puts another's back, every one seals with the key
// the path holds when all are done.
TEST_F(StoreTest, ManyHostsReplacingOneDeadKeyAtOnceAllSealWithTheKeyAtThePath) {
  constexpr int kHosts = 12;
  constexpr int kRounds = 25;
  const std::string path = store.computerKeyPath(kSite);
  for (int round = 0; round < kRounds; ++round) {
    std::filesystem::remove_all(root + "/computer");
    // Makes the directory again. The key itself is lost on the next line, where its file is
    // overwritten with bytes that no chip restores.
    store.computerKey(kSite);
    writeText(path, "dead " + std::to_string(round));
    // Sized before the threads start and written at one index by each, so they need no lock.
    // Growing either vector while they run would break that.
    std::vector<PublicPoint> sealed(kHosts);
    std::vector<std::string> failures(kHosts);
    // Holds every thread until all 12 have arrived, so that they meet the dead file together.
    // Without it the first could be done before the last had started, and the race would hardly be
    // tried.
    std::barrier start(kHosts);
    std::vector<std::thread> hosts;
    for (int i = 0; i < kHosts; ++i) {
      hosts.emplace_back([&, i] {
        // Each host its own process as far as the chip goes: the same TPM.
        SealStore host(root, std::make_shared<SoftKeyService>(keys->secret()));
        start.arrive_and_wait();
        // An exception that left the thread's function would end the whole process. A
        // std::exception is kept as text instead and reported after the join.
        try {
          sealed[i] = host.computerKey(kSite)->publicPoint();
        } catch (const std::exception& e) {
          failures[i] = e.what();
        }
      });
    }
    // The path may be read only now: until the last host is done, it can still change.
    for (std::thread& host : hosts) host.join();
    const std::string atPath = readText(path);
    // What the path holds in the end must restore on this chip, and it is the key each host's
    // answer is measured against.
    const PublicPoint stored = keys->restore(bytesOf(atPath))->publicPoint();
    for (int i = 0; i < kHosts; ++i) {
      EXPECT_EQ(failures[i], "") << "round " << round << " host " << i;
      if (failures[i].empty()) {
        EXPECT_EQ(sealed[i], stored) << "round " << round << " host " << i;
      }
    }
    // The dead file was kept once, and no key that was handed out is kept.
    const std::vector<std::string> kept = keptOf(kSite);
    std::vector<std::string> keptBytes;
    for (const std::string& name : kept) keptBytes.push_back(readText(name));
    // One copy exactly: the dead bytes were not lost, and no second host moved them aside again.
    EXPECT_EQ(std::count(keptBytes.begin(), keptBytes.end(), "dead " + std::to_string(round)), 1) << round;
    for (const std::string& bytes : keptBytes) {
      // Restore gives null for the dead bytes, which are skipped. A kept copy that does restore
      // must be some other key than the one at the path.
      if (std::unique_ptr<SigningKey> key = keys->restore(bytesOf(bytes))) {
        EXPECT_NE(key->publicPoint(), stored) << round;
      }
    }
  }
}

}  // namespace
}  // namespace qseal
