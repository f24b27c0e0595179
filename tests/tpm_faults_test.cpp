// The TPM's faults as the host must read them: "no TPM", "not now" (the key
// stays and the request fails) and "never" (the key's bytes are refused by
// our own primary). A proxy between the host and swtpm answers one command
// wrongly at a time; each table gives the point, the fault and the verdict.
#include <gtest/gtest.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keys/tpm_key_service.h"
#include "keys/tpm_templates.h"
#include "support/es256.h"
#include "support/esys_direct.h"
#include "support/host_process.h"
#include "support/swtpm.h"
#include "support/temp_dir.h"
#include "support/tpm_fault_proxy.h"

namespace qseal {
namespace {

using nlohmann::json;
using testing::createOwnerPrimary;
using testing::FaultPlan;
using testing::Swtpm;
using testing::TempDir;
using testing::TpmFaultProxy;
using testing::transientObjects;
using testing::WireFault;
using std::chrono::milliseconds;

std::string_view text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

constexpr int kEveryTime = 1000;

// Codes as the TPM sends them: base code, plus the parameter, session or
// handle it names.
constexpr std::uint32_t param(std::uint32_t base, std::uint32_t n) { return base + TPM2_RC_P + (n << 8); }
constexpr std::uint32_t session(std::uint32_t base, std::uint32_t n) { return base + TPM2_RC_S + (n << 8); }
constexpr std::uint32_t handle(std::uint32_t base, std::uint32_t n) { return base + (n << 8); }

const char* name(WireFault f) {
  switch (f) {
    case WireFault::none: return "none";
    case WireFault::code: return "code";
    case WireFault::shortAnswer: return "short";
    case WireFault::cut: return "cut";
    case WireFault::garbage: return "garbage";
    case WireFault::stall: return "stall";
    case WireFault::stallMidAnswer: return "stall mid-answer";
    case WireFault::lost: return "lost";
  }
  return "?";
}

std::string describe(const FaultPlan& p) {
  char out[96];
  std::snprintf(out, sizeof out, "cc 0x%x %s 0x%x x%d", p.command, name(p.fault), p.rc, p.count);
  return out;
}

FaultPlan plan(std::uint32_t command, WireFault fault, std::uint32_t rc = 0, int count = 1) {
  FaultPlan p;
  p.command = command;
  p.fault = fault;
  p.rc = rc;
  p.count = count;
  return p;
}

// What a restore or a key operation came to.
enum class Verdict {
  works,   // the key, and it signs
  dead,    // restore gave nothing: these bytes never restore here
  notNow,  // KeyServiceError: the store failed just now
};

const char* name(Verdict v) {
  return v == Verdict::works ? "works" : v == Verdict::dead ? "dead" : "not now";
}

// Where the parent that the key is loaded under comes from. A context this
// process saved brings back the primary it made: it speaks as that one.
enum class Source { made, savedContext, contextFile, persistent };
const char* name(Source s) {
  switch (s) {
    case Source::made: return "made here";
    case Source::savedContext: return "saved here";
    case Source::contextFile: return "context file";
    case Source::persistent: return "persistent";
  }
  return "?";
}

// Our primary made persistent at 0x81000001, straight through ESAPI, as
// systemd or tpm2_evictcontrol would.
void persistOurPrimary(const std::string& tcti) {
  TSS2_TCTI_CONTEXT* t = nullptr;
  ESYS_CONTEXT* e = nullptr;
  ASSERT_EQ(Tss2_TctiLdr_Initialize(tcti.c_str(), &t), TSS2_RC_SUCCESS);
  ASSERT_EQ(Esys_Initialize(&e, t, nullptr), TSS2_RC_SUCCESS);
  ESYS_TR primary = ESYS_TR_NONE, persistent = ESYS_TR_NONE;
  EXPECT_EQ(createOwnerPrimary(e, parentTemplate(), primary), TSS2_RC_SUCCESS);
  EXPECT_EQ(Esys_EvictControl(e, ESYS_TR_RH_OWNER, primary, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                              kPersistentParent, &persistent),
            TSS2_RC_SUCCESS);
  Esys_FlushContext(e, primary);
  Esys_Finalize(&e);
  Tss2_TctiLdr_Finalize(&t);
}

// Every transient object in the TPM flushed, whoever loaded it: each case
// starts on an empty TPM, whatever a fault before it left behind.
void flushTransientObjects(const std::string& tcti) {
  TSS2_TCTI_CONTEXT* t = nullptr;
  ESYS_CONTEXT* e = nullptr;
  ASSERT_EQ(Tss2_TctiLdr_Initialize(tcti.c_str(), &t), TSS2_RC_SUCCESS);
  ASSERT_EQ(Esys_Initialize(&e, t, nullptr), TSS2_RC_SUCCESS);
  std::vector<TPM2_HANDLE> handles;
  ASSERT_EQ(transientObjects(e, handles), TSS2_RC_SUCCESS);
  for (const TPM2_HANDLE h : handles) {
    ESYS_TR object = ESYS_TR_NONE;
    if (Esys_TR_FromTPMPublic(e, h, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &object) == TSS2_RC_SUCCESS)
      Esys_FlushContext(e, object);
  }
  Esys_Finalize(&e);
  Tss2_TctiLdr_Finalize(&t);
}

class TpmFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSEAL_REQUIRE_SWTPM();
    tpm = std::make_unique<Swtpm>();
    proxy = std::make_unique<TpmFaultProxy>(tpm->dir() + "/s");
    wrapped = makeTpmKeyService(proxy->tcti(), "", "")->makeKey(deviceOnlyAccess())->wrapped();
  }

  // Only while no service holds a connection: swtpm serves one at a time.
  void clean() {
    proxy->arm({});
    flushTransientObjects(tpm->tcti());
  }

  std::string contextFile() const { return parentContextPath("", dir.path(), proxy->tcti()); }

  // A service as a new host process would have it, its parent to come from
  // `source` when the key is restored.
  std::shared_ptr<KeyService> service(Source source) {
    clean();
    if (source == Source::made) return makeTpmKeyService(proxy->tcti(), "", "");
    if (source == Source::savedContext) {
      std::remove(contextFile().c_str());
      auto keys = makeTpmKeyService(proxy->tcti(), "", dir.path());
      keys->makeKey(deviceOnlyAccess());
      // A broken link: the next parent comes back from the saved context.
      proxy->arm(plan(TPM2_CC_GetRandom, WireFault::cut));
      keys->availability();
      std::remove(contextFile().c_str());
      proxy->arm({});
      return keys;
    }
    if (source == Source::persistent && !persisted) {
      makeTpmKeyService(proxy->tcti(), "", dir.path())->makeKey(deviceOnlyAccess());  // records the name
      persistOurPrimary(proxy->tcti());
      persisted = true;
    }
    if (source == Source::contextFile) {
      makeTpmKeyService(proxy->tcti(), "", dir.path())->makeKey(deviceOnlyAccess());
      EXPECT_TRUE(testing::pathExists(contextFile()));
    } else {
      std::remove(contextFile().c_str());
    }
    return makeTpmKeyService(proxy->tcti(), "", dir.path());
  }

  static Verdict restoreVerdict(KeyService& keys, const Bytes& bytes) {
    try {
      auto key = keys.restore(bytes);
      if (!key) return Verdict::dead;
      const Bytes message{7, 7};
      if (!testing::es256Verifies(key->publicPoint(), text(message), key->sign(message)))
        ADD_FAILURE() << "a restored key signed what does not verify";
      return Verdict::works;
    } catch (const KeyServiceError&) {
      return Verdict::notNow;
    }
  }

  // After a fault that was not a verdict, nothing is lost: a later request
  // restores the key and signs with it.
  void keyStillWorks(const std::string& what) {
    clean();
    auto keys = makeTpmKeyService(proxy->tcti(), "", "");
    EXPECT_EQ(restoreVerdict(*keys, wrapped), Verdict::works) << what << ": the key must stay usable";
  }

  // How many times ESAPI itself sends a command that the TPM keeps asking
  // to be sent again, before it hands the code up.
  int esapiSubmissions() {
    clean();
    proxy->arm(plan(TPM2_CC_GetRandom, WireFault::code, TPM2_RC_RETRY, kEveryTime));
    auto keys = makeTpmKeyService(proxy->tcti(), "", "");
    keys->beginRequest();
    keys->availability();
    keys->endRequest();
    // The first try and the two paced ones.
    return proxy->seen(TPM2_CC_GetRandom) / 3;
  }

  TempDir dir;
  std::unique_ptr<Swtpm> tpm;
  std::unique_ptr<TpmFaultProxy> proxy;
  Bytes wrapped;
  bool persisted = false;
};

// The availability query behind "hello", the self-test and "create"'s first
// step: only a TPM that is not there, or says it can make nothing, is no TPM.
TEST_F(TpmFaultsTest, AvailabilityTellsNoTpmFromABusyOne) {
  struct Case {
    const char* what;
    WireFault fault;
    std::uint32_t rc;
    Availability expected;
  };
  using A = Availability;
  const std::vector<Case> cases = {
      {"FAILURE", WireFault::code, TPM2_RC_FAILURE, A::none},
      {"INITIALIZE", WireFault::code, TPM2_RC_INITIALIZE, A::none},
      {"DISABLED", WireFault::code, TPM2_RC_DISABLED, A::none},
      {"RETRY", WireFault::code, TPM2_RC_RETRY, A::busy},
      {"YIELDED", WireFault::code, TPM2_RC_YIELDED, A::busy},
      {"TESTING", WireFault::code, TPM2_RC_TESTING, A::busy},
      {"CANCELED", WireFault::code, TPM2_RC_CANCELED, A::busy},
      {"LOCKOUT", WireFault::code, TPM2_RC_LOCKOUT, A::busy},
      {"NV_RATE", WireFault::code, TPM2_RC_NV_RATE, A::busy},
      {"NV_UNAVAILABLE", WireFault::code, TPM2_RC_NV_UNAVAILABLE, A::busy},
      {"MEMORY", WireFault::code, TPM2_RC_MEMORY, A::busy},
      {"OBJECT_MEMORY", WireFault::code, TPM2_RC_OBJECT_MEMORY, A::busy},
      {"SESSION_MEMORY", WireFault::code, TPM2_RC_SESSION_MEMORY, A::busy},
      {"REFERENCE_H0", WireFault::code, TPM2_RC_REFERENCE_H0, A::busy},
      {"COMMAND_CODE", WireFault::code, TPM2_RC_COMMAND_CODE, A::busy},
      {"VALUE of parameter 1", WireFault::code, param(TPM2_RC_VALUE, 1), A::busy},
      {"resource manager, TPM format", WireFault::code, TSS2_RESMGR_TPM_RC_LAYER | TPM2_RC_OBJECT_MEMORY, A::busy},
      {"resource manager's own", WireFault::code, TSS2_RESMGR_RC_LAYER | TSS2_BASE_RC_GENERAL_FAILURE, A::busy},
      {"short answer", WireFault::shortAnswer, 0, A::busy},
      {"cut answer", WireFault::cut, 0, A::busy},
      {"garbage answer", WireFault::garbage, 0, A::busy},
      // The TPM ran it, but the link ended before one byte came back: from
      // here no different from a TPM's socket whose server is gone.
      {"answer lost", WireFault::lost, 0, A::none},
      {"stalled answer", WireFault::stall, 0, A::ready},
      {"no fault", WireFault::none, 0, A::ready},
  };
  for (const Case& c : cases) {
    proxy->arm(plan(TPM2_CC_GetRandom, c.fault, c.rc, kEveryTime));
    auto keys = makeTpmKeyService(proxy->tcti(), "", "");
    keys->beginRequest();
    EXPECT_EQ(keys->availability(), c.expected) << c.what;
    keys->endRequest();
    if (c.fault != WireFault::none) {
      EXPECT_GE(proxy->faulted(), 1) << c.what << ": the fault was not injected";
    }
  }
  // Nothing at the socket at all.
  auto nowhere = makeTpmKeyService("swtpm:path=" + dir / "absent", "", "");
  EXPECT_EQ(nowhere->availability(), Availability::none);
}

// Within one request, after a key operation failed, the availability query
// says whether the TPM answered anything: present when it did (without a
// command), asked afresh when the link broke.
TEST_F(TpmFaultsTest, AvailabilityAfterAFailedRestoreNeedsNoCommandWhenTheTpmAnswered) {
  struct Case {
    const char* what;
    FaultPlan fault;
    int queries;  // GetRandom commands the availability query sent
  };
  const std::vector<Case> cases = {
      {"Load refused with a code", plan(TPM2_CC_Load, WireFault::code, TPM2_RC_MEMORY), 0},
      {"Load answer cut", plan(TPM2_CC_Load, WireFault::cut), 1},
  };
  for (const Case& c : cases) {
    clean();
    auto keys = makeTpmKeyService(proxy->tcti(), "", "");
    proxy->arm(c.fault);
    keys->beginRequest();
    EXPECT_THROW(keys->restore(wrapped), KeyServiceError) << c.what;
    EXPECT_EQ(keys->availability(), Availability::ready) << c.what;
    EXPECT_EQ(proxy->seen(TPM2_CC_GetRandom), c.queries) << c.what;
    keys->endRequest();
  }
}

// A key is dead only on the word of our own primary, made in this process.
// Under a parent that came from anywhere else, a refusal of the key's bytes
// or of our authorization is asked again under our primary; everything that
// is not such a refusal is "not now", and the key stays.
TEST_F(TpmFaultsTest, RestoreGivesAVerdictOnlyUnderOurOwnPrimary) {
  struct Case {
    const char* what;
    FaultPlan fault;
    Verdict made, contextFile, persistent;
  };
  using V = Verdict;
  const std::uint32_t load = TPM2_CC_Load;
  const std::vector<Case> cases = {
      {"INTEGRITY of the private half, once", plan(load, WireFault::code, param(TPM2_RC_INTEGRITY, 1)), V::dead,
       V::works, V::works},
      {"SIZE of the public half, once", plan(load, WireFault::code, param(TPM2_RC_SIZE, 2)), V::dead, V::works,
       V::works},
      {"KEY, once", plan(load, WireFault::code, param(TPM2_RC_KEY, 2)), V::dead, V::works, V::works},
      {"ECC_POINT, once", plan(load, WireFault::code, param(TPM2_RC_ECC_POINT, 2)), V::dead, V::works, V::works},
      {"INTEGRITY every time", plan(load, WireFault::code, param(TPM2_RC_INTEGRITY, 1), kEveryTime), V::dead,
       V::dead, V::dead},
      {"AUTH_FAIL, once", plan(load, WireFault::code, session(TPM2_RC_AUTH_FAIL, 1)), V::notNow, V::works,
       V::works},
      {"BAD_AUTH every time", plan(load, WireFault::code, session(TPM2_RC_BAD_AUTH, 1), kEveryTime), V::notNow,
       V::notNow, V::notNow},
      {"HANDLE of the parent, once", plan(load, WireFault::code, handle(TPM2_RC_HANDLE, 1)), V::works, V::works,
       V::works},
      {"HANDLE of the parent every time", plan(load, WireFault::code, handle(TPM2_RC_HANDLE, 1), kEveryTime),
       V::notNow, V::notNow, V::notNow},
      {"MEMORY", plan(load, WireFault::code, TPM2_RC_MEMORY), V::notNow, V::notNow, V::notNow},
      {"NV_UNAVAILABLE", plan(load, WireFault::code, TPM2_RC_NV_UNAVAILABLE), V::notNow, V::notNow, V::notNow},
      {"CANCELED", plan(load, WireFault::code, TPM2_RC_CANCELED), V::notNow, V::notNow, V::notNow},
      {"FAILURE", plan(load, WireFault::code, TPM2_RC_FAILURE), V::notNow, V::notNow, V::notNow},
      {"resource manager code", plan(load, WireFault::code, TSS2_RESMGR_TPM_RC_LAYER | TPM2_RC_MEMORY), V::notNow,
       V::notNow, V::notNow},
      {"RETRY every time", plan(load, WireFault::code, TPM2_RC_RETRY, kEveryTime), V::notNow, V::notNow,
       V::notNow},
      {"short answer", plan(load, WireFault::shortAnswer), V::notNow, V::notNow, V::notNow},
      {"cut answer", plan(load, WireFault::cut), V::notNow, V::notNow, V::notNow},
      {"garbage answer", plan(load, WireFault::garbage), V::notNow, V::notNow, V::notNow},
      {"stalled answer", plan(load, WireFault::stall), V::works, V::works, V::works},
      {"answer lost, the key loaded", plan(load, WireFault::lost), V::notNow, V::notNow, V::notNow},
  };
  for (Source source : {Source::made, Source::savedContext, Source::contextFile, Source::persistent}) {
    for (const Case& c : cases) {
      const std::string what = std::string(name(source)) + ", " + c.what + " (" + describe(c.fault) + ")";
      auto keys = service(source);
      proxy->arm(c.fault);
      keys->beginRequest();
      const Verdict expected = source == Source::contextFile ? c.contextFile
                               : source == Source::persistent ? c.persistent
                                                              : c.made;
      EXPECT_EQ(name(restoreVerdict(*keys, wrapped)), std::string(name(expected))) << what;
      keys->endRequest();
      EXPECT_GE(proxy->faulted(), 1) << what << ": the fault was not injected";
      if (source == Source::savedContext) {
        EXPECT_GE(proxy->seen(TPM2_CC_ContextLoad), 1) << what << ": the parent did not come from the saved context";
      }
      keys.reset();
      if (expected != Verdict::dead) keyStillWorks(what);
    }
  }
}

// Sign and Create fail "not now" on every fault but those the TPM itself
// asks to be resent, or a handle it no longer knows; a Create refused our
// authorization under a parent we did not make is made under our primary.
TEST_F(TpmFaultsTest, SignAndCreateFailOnlyForNow) {
  struct Case {
    const char* what;
    FaultPlan fault;
    Source source;
    bool works;
  };
  const std::uint32_t sign = TPM2_CC_Sign, create = TPM2_CC_Create;
  const std::vector<Case> cases = {
      {"Sign: MEMORY", plan(sign, WireFault::code, TPM2_RC_MEMORY), Source::made, false},
      // Another program's object at the key's handle refuses anything: the
      // handle is forgotten and the key loaded again, once.
      {"Sign: AUTH_FAIL, once", plan(sign, WireFault::code, session(TPM2_RC_AUTH_FAIL, 1)), Source::made, true},
      {"Sign: AUTH_FAIL every time", plan(sign, WireFault::code, session(TPM2_RC_AUTH_FAIL, 1), kEveryTime),
       Source::made, false},
      {"Sign: LOCKOUT", plan(sign, WireFault::code, TPM2_RC_LOCKOUT), Source::made, false},
      {"Sign: HANDLE of the key, once", plan(sign, WireFault::code, handle(TPM2_RC_HANDLE, 1)), Source::made, true},
      {"Sign: RETRY every time", plan(sign, WireFault::code, TPM2_RC_RETRY, kEveryTime), Source::made, false},
      {"Sign: short", plan(sign, WireFault::shortAnswer), Source::made, false},
      {"Sign: cut", plan(sign, WireFault::cut), Source::made, false},
      {"Sign: garbage", plan(sign, WireFault::garbage), Source::made, false},
      {"Sign: stall", plan(sign, WireFault::stall), Source::made, true},
      {"Sign: answer lost", plan(sign, WireFault::lost), Source::made, false},
      {"Create: MEMORY", plan(create, WireFault::code, TPM2_RC_MEMORY), Source::made, false},
      {"Create: OBJECT_MEMORY", plan(create, WireFault::code, TPM2_RC_OBJECT_MEMORY), Source::made, false},
      {"Create: AUTH_FAIL under our primary", plan(create, WireFault::code, session(TPM2_RC_AUTH_FAIL, 1)),
       Source::made, false},
      {"Create: AUTH_FAIL under the persistent key, once", plan(create, WireFault::code, session(TPM2_RC_AUTH_FAIL, 1)),
       Source::persistent, true},
      {"Create: RETRY every time", plan(create, WireFault::code, TPM2_RC_RETRY, kEveryTime), Source::made, false},
      {"Create: short", plan(create, WireFault::shortAnswer), Source::made, false},
      {"Create: cut", plan(create, WireFault::cut), Source::made, false},
      {"Create: garbage", plan(create, WireFault::garbage), Source::made, false},
      {"Create: stall", plan(create, WireFault::stall), Source::made, true},
      {"Create: answer lost", plan(create, WireFault::lost), Source::made, false},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.what) + " (" + describe(c.fault) + ")";
    auto keys = service(c.source);
    keys->beginRequest();
    std::unique_ptr<SigningKey> key;
    if (c.fault.command == sign) {
      ASSERT_NE(key = keys->restore(wrapped), nullptr) << what;
    }
    proxy->arm(c.fault);
    const Bytes message{4, 2};
    bool works = false;
    try {
      if (!key) key = keys->makeKey(deviceOnlyAccess());
      works = testing::es256Verifies(key->publicPoint(), text(message), key->sign(message));
    } catch (const KeyServiceError&) {
      works = false;
    }
    keys->endRequest();
    EXPECT_EQ(works, c.works) << what;
    EXPECT_GE(proxy->faulted(), 1) << what << ": the fault was not injected";
    key.reset();
    keys.reset();
    if (!c.works) keyStillWorks(what);
  }
}

// After ESAPI's own resubmissions give up, a TPM that asks to be asked
// again gets two more tries, 50 ms apart, and no more, in one request.
TEST_F(TpmFaultsTest, ATpmThatAsksAgainIsAskedTwiceMoreAfterAPause) {
  const int esapi = esapiSubmissions();
  ASSERT_GE(esapi, 1);
  RecordProperty("esapi_submissions", esapi);
  struct Case {
    const char* what;
    std::uint32_t rc;
    int rounds;  // ESAPI's rounds of resubmission that meet the code
    bool works;
  };
  const std::vector<Case> cases = {
      {"RETRY, one round", TPM2_RC_RETRY, 1, true},
      {"YIELDED, two rounds", TPM2_RC_YIELDED, 2, true},
      {"TESTING, two rounds", TPM2_RC_TESTING, 2, true},
      {"RETRY, three rounds", TPM2_RC_RETRY, 3, false},
  };
  for (const Case& c : cases) {
    clean();
    auto keys = makeTpmKeyService(proxy->tcti(), "", "");
    proxy->arm(plan(TPM2_CC_Load, WireFault::code, c.rc, c.rounds * esapi));
    keys->beginRequest();
    const auto start = std::chrono::steady_clock::now();
    const Verdict verdict = restoreVerdict(*keys, wrapped);
    const auto took = std::chrono::steady_clock::now() - start;
    keys->endRequest();
    EXPECT_EQ(name(verdict), std::string(name(c.works ? Verdict::works : Verdict::notNow))) << c.what;
    const int pauses = std::min(c.rounds, 3) - 1;
    EXPECT_GE(took, milliseconds(50 * pauses)) << c.what << ": each try again waits";
    EXPECT_EQ(proxy->seen(TPM2_CC_Load), std::min(c.rounds, 3) * esapi + (c.works ? 1 : 0)) << c.what;
  }
}

// The same query as the real host answers it, over its pipes: "hello"'s
// "chip", and the code "create" answers when the TPM cannot serve.
TEST_F(TpmFaultsTest, HostAnswersHelloAndCreateByTheAvailabilityQuery) {
  struct Case {
    const char* what;
    WireFault fault;
    std::uint32_t rc;
    bool chip;
    std::string createError;  // "" for ok
  };
  const std::vector<Case> cases = {
      {"FAILURE", WireFault::code, TPM2_RC_FAILURE, false, "no_chip"},
      {"DISABLED", WireFault::code, TPM2_RC_DISABLED, false, "no_chip"},
      {"RETRY", WireFault::code, TPM2_RC_RETRY, true, "chip_error"},
      {"NV_RATE", WireFault::code, TPM2_RC_NV_RATE, true, "chip_error"},
      {"LOCKOUT", WireFault::code, TPM2_RC_LOCKOUT, true, "chip_error"},
      {"resource manager", WireFault::code, TSS2_RESMGR_TPM_RC_LAYER | TPM2_RC_MEMORY, true, "chip_error"},
      {"short", WireFault::shortAnswer, 0, true, "chip_error"},
      {"cut", WireFault::cut, 0, true, "chip_error"},
      {"garbage", WireFault::garbage, 0, true, "chip_error"},
      {"lost", WireFault::lost, 0, false, "no_chip"},
      {"stall", WireFault::stall, 0, true, ""},
  };
  for (const Case& c : cases) {
    TempDir home;
    clean();
    proxy->arm(plan(TPM2_CC_GetRandom, c.fault, c.rc, kEveryTime));
    const std::string input = testing::frame(json{{"id", 1}, {"op", "hello"}}.dump()) +
                              testing::frame(json{{"id", 2}, {"op", "create"}, {"site", "https://a.example"}}.dump());
    const testing::HostRun run = testing::runHost(input, {},
                                                  {{"QUORVEL_SEAL_TCTI", proxy->tcti()},
                                                   {"QUORVEL_SEAL_HOME", home / "store"},
                                                   {"XDG_RUNTIME_DIR", std::nullopt},
                                                   {"XDG_CACHE_HOME", home / "cache"}});
    const std::vector<std::string> frames = testing::unframe(run.out);
    ASSERT_EQ(frames.size(), 2u) << c.what << ": " << run.err;
    const json hello = json::parse(frames[0]), create = json::parse(frames[1]);
    EXPECT_EQ(hello.value("chip", !c.chip), c.chip) << c.what << ": " << frames[0];
    if (c.createError.empty()) {
      EXPECT_TRUE(create.value("ok", false)) << c.what << ": " << frames[1];
    } else {
      EXPECT_EQ(create.value("error", ""), c.createError) << c.what << ": " << frames[1];
    }
  }
}

// A site's computer key is its identity to relying parties that pin "ck". A
// refusal of its bytes under a parent that another process saved, or that
// sits at the persistent handle, is no verdict: the host asks its own
// primary again, and the site keeps its key.
TEST_F(TpmFaultsTest, ComputerKeyRefusedUnderACachedParentIsAskedAgainAndKept) {
  struct Case {
    const char* what;
    Source source;
    std::uint32_t rc;
  };
  const std::vector<Case> cases = {
      {"context file, INTEGRITY", Source::contextFile, param(TPM2_RC_INTEGRITY, 1)},
      {"context file, AUTH_FAIL", Source::contextFile, session(TPM2_RC_AUTH_FAIL, 1)},
      {"persistent key, INTEGRITY", Source::persistent, param(TPM2_RC_INTEGRITY, 1)},
      {"persistent key, BAD_AUTH", Source::persistent, session(TPM2_RC_BAD_AUTH, 1)},
  };
  const std::string site = "https://id.example";
  for (const Case& c : cases) {
    TempDir home;
    const testing::EnvChanges env = {{"QUORVEL_SEAL_TCTI", proxy->tcti()},
                                     {"QUORVEL_SEAL_HOME", home / "store"},
                                     {"XDG_RUNTIME_DIR", std::nullopt},
                                     {"XDG_CACHE_HOME", dir.path()}};
    const std::string create = testing::frame(json{{"id", 1}, {"op", "create"}, {"site", site}}.dump());
    auto ck = [&](const testing::HostRun& run) {
      const std::vector<std::string> frames = testing::unframe(run.out);
      if (frames.size() != 1) return json();
      const json answer = json::parse(frames[0]);
      return answer.value("ok", false) ? answer.at("seal").at("ck") : answer;
    };
    service(c.source).reset();  // the caches as the source needs them
    const json first = ck(testing::runHost(create, {}, env));
    ASSERT_TRUE(first.contains("x")) << c.what << ": " << first.dump();
    // The first Load of the next host is the computer key's.
    if (c.source == Source::contextFile) {
      ASSERT_TRUE(testing::pathExists(contextFile())) << c.what;
    } else {
      std::remove(contextFile().c_str());
    }
    clean();
    proxy->arm(plan(TPM2_CC_Load, WireFault::code, c.rc));
    const json second = ck(testing::runHost(create, {}, env));
    EXPECT_EQ(proxy->faulted(), 1) << c.what;
    EXPECT_EQ(second, first) << c.what << ": the site's computer key was replaced";
  }
}

}  // namespace
}  // namespace qseal
