// The TPM connection on its own terms: what it does when the link breaks
// under a key operation, and how its parent cache reaches the file system.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <tss2/tss2_esys.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "keys/tpm_chip.h"
#include "keys/tpm_key_service.h"
#include "keys/tpm_rc.h"
#include "keys/tpm_tcti.h"
#include "support/es256.h"
#include "support/faulty_files.h"
#include "support/resource_manager.h"
#include "support/swtpm.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using testing::es256Verifies;
using testing::FaultyFiles;
using testing::Swtpm;
using testing::TempDir;

std::string_view text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

class TpmChipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSEAL_REQUIRE_SWTPM();
    chip = std::make_unique<Swtpm>();
  }
  std::string cachePath() const { return parentCachePath(runtime.path(), chip->tcti()); }
  std::unique_ptr<Swtpm> chip;
  TempDir runtime;
};

// The first command after the TPM went away is a key operation, not an
// availability query: that operation must fail passingly and leave the
// service able to reach the TPM that answers next, with nothing in between.
TEST_F(TpmChipTest, KeyOperationThatMeetsTheBrokenLinkFirstLeavesTheServiceUsable) {
  auto maker = makeTpmKeyService(chip->tcti(), "");
  const Bytes wrapped = maker->makeKey(deviceOnlyAccess())->wrapped();
  const Bytes other = maker->makeKey(deviceOnlyAccess())->wrapped();
  maker.reset();
  struct Case {
    const char* name;
    std::function<void(KeyService&, std::unique_ptr<SigningKey>&)> operate;
  };
  const std::vector<Case> cases = {
      {"sign with a loaded key", [](KeyService&, std::unique_ptr<SigningKey>& key) { key->sign(Bytes{1}); }},
      {"restore another key", [&](KeyService& keys, std::unique_ptr<SigningKey>&) { keys.restore(other); }},
      {"make a key", [](KeyService& keys, std::unique_ptr<SigningKey>&) { keys.makeKey(deviceOnlyAccess()); }},
  };
  for (const Case& c : cases) {
    auto keys = makeTpmKeyService(chip->tcti(), runtime.path());
    auto key = keys->restore(wrapped);
    ASSERT_NE(key, nullptr) << c.name;
    chip->kill();
    EXPECT_THROW(c.operate(*keys, key), KeyServiceError) << c.name;
    chip->start();
    EXPECT_NO_THROW(c.operate(*keys, key)) << c.name << ": the broken link was kept";
    EXPECT_TRUE(es256Verifies(key->publicPoint(), text(Bytes{2}), key->sign(Bytes{2}))) << c.name;
  }
}

// The parent cache is a file the host writes like any other: through the
// Files seam, so that one atomic write serves the whole host and a failing
// file system costs the cache, never a key operation.
TEST_F(TpmChipTest, ParentCacheGoesThroughTheFilesSeamAndItsFailuresCostOnlyTheCache) {
  struct Case {
    const char* name;
    FaultyFiles::Op op;  // the call made to fail
    int error;
    bool cacheKept;
  };
  const std::vector<Case> cases = {
      {"no fault", FaultyFiles::Op::list, 0, true},
      {"cache unreadable", FaultyFiles::Op::readFile, EIO, true},
      {"disk full", FaultyFiles::Op::writeAtomic, ENOSPC, false},
      {"read-only", FaultyFiles::Op::writeAtomic, EROFS, false},
  };
  for (const Case& c : cases) {
    std::remove(cachePath().c_str());
    FaultyFiles files;
    if (c.error != 0) files.failCall(c.op, c.error);
    auto keys = makeTpmKeyService(chip->tcti(), runtime.path(), files);
    auto key = keys->makeKey(deviceOnlyAccess());
    EXPECT_TRUE(es256Verifies(key->publicPoint(), text(Bytes{3}), key->sign(Bytes{3}))) << c.name;
    ASSERT_EQ(files.paths(FaultyFiles::Op::readFile), std::vector<std::string>{cachePath()}) << c.name;
    ASSERT_EQ(files.paths(FaultyFiles::Op::writeAtomic), std::vector<std::string>{cachePath()}) << c.name;
    EXPECT_EQ(testing::pathExists(cachePath()), c.cacheKept) << c.name;
    if (c.cacheKept) {
      EXPECT_EQ(testing::modeOf(cachePath()), 0600u) << c.name;
    }
  }
}

// The transient objects the TPM holds now, asked over a connection of the
// test's own: on a bare TPM these are what every process left behind.
std::vector<TPM2_HANDLE> transientObjects(const std::string& tcti) {
  std::vector<TPM2_HANDLE> out;
  TctiLoader loader(tcti);
  TSS2_TCTI_CONTEXT* context = nullptr;
  ESYS_CONTEXT* esys = nullptr;
  if (loader.open(&context) != TSS2_RC_SUCCESS) throw std::runtime_error("no TCTI");
  if (Esys_Initialize(&esys, context, nullptr) != TSS2_RC_SUCCESS) {
    TctiLoader::close(&context);
    throw std::runtime_error("no ESAPI");
  }
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* data = nullptr;
  const TSS2_RC rc = Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                                        TPM2_TRANSIENT_FIRST, TPM2_MAX_CAP_HANDLES, &more, &data);
  if (rc == TSS2_RC_SUCCESS)
    out.assign(data->data.handles.handle, data->data.handles.handle + data->data.handles.count);
  Esys_Free(data);
  Esys_Finalize(&esys);
  TctiLoader::close(&context);
  if (rc != TSS2_RC_SUCCESS) throw std::runtime_error("GetCapability failed");
  return out;
}

// The availability query over a link that ends. A cmd: child that ends
// without a word may have ended before the host writes its command (the
// TCTI's transmit fails: an I/O error) or only after (its receive meets the
// end: a malformed response), as the scheduler has it; part of an answer
// ends in that malformed response too. So what the link carried decides,
// never the code: nothing taken, or not one byte back, is no TPM, whichever
// came first; part of an answer, or one that is none, is a TPM that is
// there. Each case forces its order: the first starts its command only once
// the child has ended, the others read the command before they end.
TEST(TpmLinkEnds, WhatCameBackDecidesAvailabilityWhateverTheOrder) {
  ::signal(SIGPIPE, SIG_IGN);  // as the host does: the write to a child that is gone fails instead
  const std::string afterCommand = "cmd:head -c 10 >/dev/null; ";
  struct Case {
    const char* what;
    std::string tcti;
    Reply reply;
    Availability expected;
  };
  using A = Availability;
  const std::vector<Case> cases = {
      {"the child ended before the command was written",
       std::string(QSEAL_CHILD_FIRST_TCTI) + ":echo child noise >&2; exit 3", Reply::unsent, A::none},
      {"the child read the command and ended without a word", afterCommand + "exit 3", Reply::awaited, A::none},
      {"half of an answer's header", afterCommand + R"(printf '\200\001\000\000\000')", Reply::begun, A::busy},
      {"a header, and half of what it announces",
       afterCommand + R"(printf '\200\001\000\000\000\015\000\000\000\000\000')", Reply::begun, A::busy},
      {"a header that is none", afterCommand + R"(printf '\132\132\000\000\000\012\132\132\132\132')",
       Reply::begun, A::busy},
      {"a whole answer: LOCKOUT", afterCommand + R"(printf '\200\001\000\000\000\012\000\000\011\041')",
       Reply::begun, A::busy},
      {"a whole answer: FAILURE", afterCommand + R"(printf '\200\001\000\000\000\012\000\000\001\001')",
       Reply::begun, A::none},
  };
  for (const Case& c : cases) {
    TctiLoader loader(c.tcti);
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    ESYS_CONTEXT* esys = nullptr;
    ASSERT_EQ(loader.open(&tcti), TSS2_RC_SUCCESS) << c.what;
    ASSERT_EQ(Esys_Initialize(&esys, tcti, nullptr), TSS2_RC_SUCCESS) << c.what;
    TPM2B_DIGEST* random = nullptr;
    EXPECT_NE(Esys_GetRandom(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 1, &random), TSS2_RC_SUCCESS)
        << c.what;
    Esys_Free(random);
    EXPECT_EQ(static_cast<int>(TctiLoader::lastReply(tcti)), static_cast<int>(c.reply)) << c.what;
    Esys_Finalize(&esys);
    TctiLoader::close(&tcti);

    TempDir home;
    auto keys = makeTpmKeyService(c.tcti, home.path(), home / "cache");
    keys->beginRequest();
    EXPECT_EQ(keys->availability(), c.expected) << c.what;
    keys->endRequest();
  }
}

// The loader takes a TCTI by its short name, its library's name or its
// library's path: all reach the same bare TPM and must be treated alike.
// Taken for a manager, a bare TPM keeps every object the host lets go of by
// closing its connection, and runs out of slots within a few keys.
TEST_F(TpmChipTest, EverySpellingOfABareTpmSignsAndLeavesNothingLoaded) {
  const std::string conf = chip->tcti().substr(chip->tcti().find(':'));
  struct Case {
    const char* name;
    std::string tcti;
  };
  std::vector<Case> cases = {
      {"short name", chip->tcti()},
      {"library name", "libtss2-tcti-swtpm.so.0" + conf},
  };
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
    const std::string library = std::string(dir) + "/libtss2-tcti-swtpm.so.0";
    if (testing::pathExists(library)) {
      cases.push_back({"library path", library + conf});
      break;
    }
  }
  for (const Case& c : cases) {
    {
      auto maker = makeTpmKeyService(c.tcti, "");
      const Bytes first = maker->makeKey(deviceOnlyAccess())->wrapped();
      const Bytes second = maker->makeKey(deviceOnlyAccess())->wrapped();
      maker.reset();
      auto keys = makeTpmKeyService(c.tcti, runtime.path());
      // Requests as a host serves them: each restores two keys in turn.
      for (int request = 0; request < 4; ++request) {
        keys->beginRequest();
        for (const Bytes* wrapped : {&first, &second}) {
          auto key = keys->restore(*wrapped);
          ASSERT_NE(key, nullptr) << c.name << " request " << request;
          const Bytes message{static_cast<std::uint8_t>(request)};
          EXPECT_TRUE(es256Verifies(key->publicPoint(), text(message), key->sign(message)))
              << c.name << " request " << request;
        }
        keys->endRequest();
      }
    }
    EXPECT_EQ(transientObjects(chip->tcti()), std::vector<TPM2_HANDLE>{}) << c.name;
  }
}

// A host killed in the middle of a cache write leaves its temporary in its
// folder of the runtime directory or of the cache home, as one killed in a store write does
// in keys/ or computer/: creates sweep those that are stale there too, and
// nothing else (the runtime directory is every program's of the user).
TEST_F(TpmChipTest, CreatesSweepStaleTemporariesOfTheCacheDirectories) {
  TempDir cacheHome;
  ASSERT_EQ(mkdir((cacheHome / "quorvel-seal").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((runtime / "quorvel-seal").c_str(), 0700), 0);
  struct Case {
    std::string path;
    bool stale;
    bool kept;
  };
  const std::string tmp(kTemporaryPrefix);
  const std::vector<Case> cases = {
      {runtime / ("quorvel-seal/" + tmp + "stale"), true, false},
      {runtime / ("quorvel-seal/" + tmp + "fresh"), false, true},
      {runtime / "other-program.tmp", true, true},
      {runtime / ("quorvel-seal/x" + tmp + "stale"), true, true},
      {runtime / (tmp + "stale"), true, true},  // not the host's folder either
      {cacheHome / ("quorvel-seal/" + tmp + "stale"), true, false},
      {cacheHome / ("quorvel-seal/" + tmp + "fresh"), false, true},
      {cacheHome / (tmp + "stale"), true, true},  // not the host's folder
  };
  for (const Case& c : cases) {
    testing::writeText(c.path, "partial");
    if (c.stale) {
      const timespec old[2] = {{time(nullptr) - 2 * kStaleTemporarySeconds, 0},
                               {time(nullptr) - 2 * kStaleTemporarySeconds, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, c.path.c_str(), old, 0), 0) << c.path;
    }
  }
  auto keys = makeTpmKeyService(chip->tcti(), runtime.path(), cacheHome.path());
  keys->makeKey(deviceOnlyAccess());
  for (const Case& c : cases) EXPECT_EQ(testing::pathExists(c.path), c.kept) << c.path;
}

// Behind a resource manager every object a process holds is carried around
// each of its commands. Taking a manager for the TPM itself costs a few
// explicit flushes; taking the TPM itself for a manager leaves every object
// the host loads there for good, and loses its keys' handles between
// commands. So only what is known to be a manager counts as one, in each of
// the spellings the TCTI loader takes.
TEST(TpmRoutes, ResourceManagerIsJudgedByWhatTheConfigurationReaches) {
  struct Case {
    const char* tcti;
    bool managed;
  };
  const std::vector<Case> cases = {
      {"device:/dev/tpmrm0", true},
      {"device:/dev/tpmrm1", true},
      {"device:/dev/tpm0", false},
      {"device:", false},  // the device TCTI's default, /dev/tpm0
      {"device", false},
      {"tabrmd", true},
      {"tabrmd:bus_name=com.intel.tss2.Tabrmd,bus_type=session", true},
      {"swtpm:path=/run/s", false},
      {"mssim:host=localhost,port=2321", false},
      {"libtpms", false},
      {"pcap:swtpm:path=/run/s", false},
      {"pcap:device:/dev/tpmrm0", true},
      {"pcap:pcap:mssim", false},
      {"cmd:tpm2_send", false},
      {"libtss2-tcti-swtpm.so.0:path=/run/s", false},
      {"libtss2-tcti-swtpm.so:path=/run/s", false},
      {"/usr/lib/x86_64-linux-gnu/libtss2-tcti-swtpm.so.0:path=/run/s", false},
      {"libtss2-tcti-mssim.so.0:host=localhost,port=2321", false},
      {"libtss2-tcti-device.so.0:/dev/tpm0", false},
      {"libtss2-tcti-device.so.0:/dev/tpmrm0", true},
      {"libtss2-tcti-tabrmd.so.0", true},
      {"libtss2-tcti-tabrmd.so.0:bus_type=session", true},
      {"/usr/lib/x86_64-linux-gnu/libtss2-tcti-tabrmd.so.0:bus_type=system", true},
      {"pcap:libtss2-tcti-swtpm.so.0:path=/run/s", false},
      {"pcap:libtss2-tcti-tabrmd.so.0", true},
      {"no-such-tcti:x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(behindResourceManager(c.tcti), c.managed) << c.tcti;
}

// A resource manager that stops answering a connected host (here: stopped;
// in the field, tpm2-abrmd wedged by peers coming and going) costs the
// command one bounded wait and a broken link, never the host for good; once
// the manager answers again, a new connection works.
TEST(TpmManagerWait, AManagerThatStopsAnsweringCostsOneBoundedWait) {
  QSEAL_REQUIRE_RESOURCE_MANAGER();
  testing::ResourceManager manager;
  constexpr std::chrono::milliseconds kLimit{1500};
  TctiLoader loader(manager.tcti(), kLimit);
  auto getRandom = [](ESYS_CONTEXT* esys) {
    TPM2B_DIGEST* random = nullptr;
    const TSS2_RC rc = Esys_GetRandom(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 8, &random);
    Esys_Free(random);
    return rc;
  };
  auto connect = [&](TSS2_TCTI_CONTEXT*& tcti, ESYS_CONTEXT*& esys) {
    ASSERT_EQ(loader.open(&tcti), TSS2_RC_SUCCESS);
    ASSERT_EQ(Esys_Initialize(&esys, tcti, nullptr), TSS2_RC_SUCCESS);
  };
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  ESYS_CONTEXT* esys = nullptr;
  connect(tcti, esys);
  ASSERT_EQ(getRandom(esys), TSS2_RC_SUCCESS);

  ASSERT_EQ(::kill(manager.pid(), SIGSTOP), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto stalled = std::async(std::launch::async, [&] { return getRandom(esys); });
  const bool returned = stalled.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const auto waited = std::chrono::steady_clock::now() - t0;
  ::kill(manager.pid(), SIGCONT);  // a call that never gave up then ends too
  const TSS2_RC rc = stalled.get();
  EXPECT_TRUE(returned) << "the call waited on the stopped manager for good";
  EXPECT_TRUE(tctiFailed(rc)) << std::hex << rc;
  EXPECT_TRUE(linkBroken(rc)) << std::hex << rc;
  EXPECT_GE(waited, kLimit) << "gave up before its limit";
  Esys_Finalize(&esys);
  TctiLoader::close(&tcti);
  EXPECT_EQ(tcti, nullptr);

  connect(tcti, esys);
  EXPECT_EQ(getRandom(esys), TSS2_RC_SUCCESS);
  Esys_Finalize(&esys);
  TctiLoader::close(&tcti);
}

}  // namespace
}  // namespace qseal
