// The parent a TPM key service loads keys under: a saved context or a
// persistent key is untrusted until the TPM says it is exactly our primary's
// kind, only our own primary's refusal makes a key dead, and no cache
// content costs a key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keys/tpm_context_file.h"
#include "keys/tpm_key_service.h"
#include "keys/tpm_templates.h"
#include "support/es256.h"
#include "support/esys_direct.h"
#include "support/host_process.h"
#include "support/swtpm.h"
#include "support/temp_dir.h"
#include "support/tpm_pcap.h"

namespace qseal {
namespace {

using testing::createOwnerPrimary;
using testing::es256Verifies;
using testing::Swtpm;
using testing::TempDir;
using Commands = std::vector<std::string>;

std::string_view text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
std::string asString(const Bytes& bytes) { return std::string(text(bytes)); }

int count(const Commands& commands, const std::string& name) {
  return static_cast<int>(std::count(commands.begin(), commands.end(), name));
}

bool toolsInstalled() {
  return access("/usr/bin/tpm2_createprimary", X_OK) == 0 && access("/usr/bin/tpm2_evictcontrol", X_OK) == 0 &&
         access("/usr/bin/openssl", X_OK) == 0;
}

// Primaries and storage keys that are not ours, made straight through ESAPI:
// the TPM's own saved contexts, in the file format the host reads.
class RawTpm {
 public:
  explicit RawTpm(const std::string& tcti) {
    if (Tss2_TctiLdr_Initialize(tcti.c_str(), &tcti_) != TSS2_RC_SUCCESS ||
        Esys_Initialize(&esys_, tcti_, nullptr) != TSS2_RC_SUCCESS)
      throw std::runtime_error("no TPM at " + tcti);
  }
  ~RawTpm() {
    for (ESYS_TR h : loaded_) Esys_FlushContext(esys_, h);
    Esys_Finalize(&esys_);
    Tss2_TctiLdr_Finalize(&tcti_);
  }

  // Our primary's template with a unique of our choosing: the same kind, another key.
  ESYS_TR primary(std::uint8_t unique) {
    TPM2B_PUBLIC tmpl = parentTemplate();
    tmpl.publicArea.unique.ecc.x.size = 32;
    std::fill_n(tmpl.publicArea.unique.ecc.x.buffer, 32, unique);
    ESYS_TR handle = ESYS_TR_NONE;
    expectOk(createOwnerPrimary(esys_, tmpl, handle));
    loaded_.push_back(handle);
    return handle;
  }

  // A storage key of exactly our primary's kind, made under `parent`: it
  // passes every check of its public area, and is still not our primary.
  ESYS_TR storageKeyUnder(ESYS_TR parent) {
    TPM2B_PUBLIC tmpl = parentTemplate();
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    TPM2B_PRIVATE* priv = nullptr;
    TPM2B_PUBLIC* pub = nullptr;
    TPM2B_CREATION_DATA* data = nullptr;
    TPM2B_DIGEST* hash = nullptr;
    TPMT_TK_CREATION* ticket = nullptr;
    expectOk(Esys_Create(esys_, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &tmpl, &outside,
                         &pcrs, &priv, &pub, &data, &hash, &ticket));
    ESYS_TR handle = ESYS_TR_NONE;
    expectOk(Esys_Load(esys_, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, priv, pub, &handle));
    Esys_Free(priv), Esys_Free(pub), Esys_Free(data), Esys_Free(hash), Esys_Free(ticket);
    loaded_.push_back(handle);
    return handle;
  }

  // Our primary's very key (the same template, so the same name) made with
  // an authValue we do not know, and made persistent at 0x81000001: what
  // any member of tss can do while the owner hierarchy has no password.
  void persistOurNameWithAuth(const std::string& auth) {
    TPM2B_PUBLIC tmpl = parentTemplate();
    TPM2B_SENSITIVE_CREATE sensitive{};
    sensitive.sensitive.userAuth.size = static_cast<UINT16>(auth.size());
    std::copy(auth.begin(), auth.end(), sensitive.sensitive.userAuth.buffer);
    ESYS_TR handle = ESYS_TR_NONE, persistent = ESYS_TR_NONE;
    expectOk(createOwnerPrimary(esys_, tmpl, handle, sensitive));
    expectOk(Esys_EvictControl(esys_, ESYS_TR_RH_OWNER, handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                               kPersistentParent, &persistent));
    loaded_.push_back(handle);
  }

  Bytes contextFile(ESYS_TR handle) {
    TPMS_CONTEXT* context = nullptr;
    expectOk(Esys_ContextSave(esys_, handle, &context));
    Bytes out = encodeContextFile(*context);
    Esys_Free(context);
    return out;
  }

 private:
  static void expectOk(TSS2_RC rc) {
    if (rc != TSS2_RC_SUCCESS) throw std::runtime_error("TPM command failed: " + std::to_string(rc));
  }
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  std::vector<ESYS_TR> loaded_;
};

class TpmParentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSEAL_REQUIRE_SWTPM();
    chip = std::make_unique<Swtpm>();
    setenv("TCTI_PCAP_FILE", (dir / "trace.pcap").c_str(), 1);
    mkdir((dir / "run").c_str(), 0700);
  }
  void TearDown() override { unsetenv("TCTI_PCAP_FILE"); }

  // A service as a new process of the host would have it, counted.
  std::shared_ptr<KeyService> service(const std::string& runtime) {
    return makeTpmKeyService("pcap:" + chip->tcti(), runtime, cacheHome());
  }
  std::shared_ptr<KeyService> service() { return service(dir / "run"); }
  std::string cacheHome() const { return dir / "cache"; }
  std::string contextFile() const { return parentContextPath(dir / "run", cacheHome(), "pcap:" + chip->tcti()); }
  std::string publicFile() const { return parentPublicPath(cacheHome(), "pcap:" + chip->tcti()); }
  Commands sent() { return testing::tpmCommandsSince(dir / "trace.pcap", offset); }

  // A tpm2-tools command on the same TPM; it leaves objects loaded, so they
  // are flushed after it.
  void tool(const std::vector<std::string>& args) {
    const testing::EnvChanges env = {{"TPM2TOOLS_TCTI", chip->tcti()}, {"TSS2_LOG", "all+none"}};
    std::vector<std::string> rest(args.begin() + 1, args.end());
    auto run = testing::runHost("", rest, env, "/usr/bin/" + args[0]);
    ASSERT_EQ(run.status, 0) << args[0] << ": " << run.err;
    testing::runHost("", {"-t"}, env, "/usr/bin/tpm2_flushcontext");
  }

  // Signs and checks the signature: the key works.
  static void signs(SigningKey& key, const std::string& what) {
    const Bytes message{1, 2, 3};
    EXPECT_TRUE(es256Verifies(key.publicPoint(), text(message), key.sign(message))) << what;
  }

  TempDir dir;
  std::unique_ptr<Swtpm> chip;
  std::size_t offset = 0;
};

// Each foreign context stands in the cache file of a host that has made a key
// before: the key still restores and signs, a key made now is made under our
// primary, and the cache holds our primary again afterwards.
TEST_F(TpmParentTest, ForeignOrImportedParentContextIsNotUsedAndCostsNoKey) {
  if (!toolsInstalled()) GTEST_SKIP() << "no tpm2-tools or openssl";
  const Bytes wrapped = service()->makeKey(deviceOnlyAccess())->wrapped();
  const std::string ours = testing::readText(contextFile());
  // Made while no service holds the TPM: swtpm serves one connection at a time.
  Bytes sameKind, storageKey;
  {
    RawTpm raw(chip->tcti());
    sameKind = raw.contextFile(raw.primary(0x5A));
    storageKey = raw.contextFile(raw.storageKeyUnder(raw.primary(0)));
  }
  tool({"tpm2_createprimary", "-Q", "-C", "o", "-G", "rsa", "-c", dir / "rsa.ctx"});
  tool({"tpm2_createprimary", "-Q", "-C", "o", "-c", dir / "tools-primary.ctx"});
  ASSERT_EQ(testing::runHost("", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                                  dir / "imported.pem"},
                             {}, "/usr/bin/openssl")
                .status,
            0);
  tool({"tpm2_import", "-Q", "-C", dir / "tools-primary.ctx", "-G", "ecc", "-i", dir / "imported.pem", "-a",
        "restricted|decrypt|userwithauth|noda", "-u", dir / "imported.pub", "-r", dir / "imported.priv"});
  tool({"tpm2_load", "-Q", "-C", dir / "tools-primary.ctx", "-u", dir / "imported.pub", "-r", dir / "imported.priv",
        "-c", dir / "imported.ctx"});

  struct Case {
    const char* name;
    std::string content;
    bool ourKind;  // passes the check of its public area; only a Load tells
  };
  const std::vector<Case> cases = {
      {"RSA primary (tpm2_createprimary)", testing::readText(dir / "rsa.ctx"), false},
      {"imported storage key (tpm2_import)", testing::readText(dir / "imported.ctx"), false},
      {"ECC primary of our kind, another unique", asString(sameKind), true},
      {"storage key of our kind under a primary", asString(storageKey), true},
      {"our own context, truncated", ours.substr(0, ours.size() - 7), false},
  };
  for (const Case& c : cases) {
    testing::writeText(contextFile(), c.content);
    sent();
    {
      auto keys = service();
      auto key = keys->restore(wrapped);
      ASSERT_NE(key, nullptr) << c.name << ": a good key must never read as dead";
      signs(*key, c.name);
      const Commands restored = sent();
      EXPECT_EQ(count(restored, "Load"), c.ourKind ? 2 : 1) << c.name << ": no Load under what fails the check";
      EXPECT_EQ(count(restored, "CreatePrimary"), 1) << c.name;
      const Bytes made = keys->makeKey(deviceOnlyAccess())->wrapped();
      key.reset();
      keys.reset();  // swtpm holds three objects: one service at a time
      // Under our primary, so it restores wherever that primary is made afresh.
      auto again = makeTpmKeyService(chip->tcti(), "", "")->restore(made);
      ASSERT_NE(again, nullptr) << c.name << ": a key made under a foreign parent dies with the cache";
      signs(*again, c.name);
    }
    EXPECT_NE(testing::readText(contextFile()), c.content) << c.name << ": the cache is replaced";
    sent();
    auto later = service();
    ASSERT_NE(later->restore(wrapped), nullptr) << c.name;
    EXPECT_EQ(count(sent(), "CreatePrimary"), 0) << c.name << ": the replaced cache is ours";
  }
}

// A key whose bytes do not load is dead only when our own primary refused
// it, and then it is dead whatever parent the cache offered first.
TEST_F(TpmParentTest, DeadKeyIsDeadOnlyOnOurPrimarysWord) {
  Bytes wrapped = service()->makeKey(deviceOnlyAccess())->wrapped();
  wrapped[wrapped.size() - 5] ^= 0x40;  // inside the private area
  Bytes sameKind;
  {
    RawTpm raw(chip->tcti());
    sameKind = raw.contextFile(raw.primary(0x33));
  }
  const std::string ours = testing::readText(contextFile());
  struct Case {
    const char* name;
    std::string cache;
    int primaries;  // CreatePrimary before the verdict
    int loads;      // a refusal under the cached parent is asked again under ours
  };
  const std::vector<Case> cases = {{"our primary's context", ours, 1, 2},
                                   {"a primary of our kind, another unique", asString(sameKind), 1, 2},
                                   {"no cache", "", 1, 1}};
  for (const Case& c : cases) {
    if (c.cache.empty()) std::remove(contextFile().c_str());
    else testing::writeText(contextFile(), c.cache);
    sent();
    auto keys = service();
    EXPECT_EQ(keys->restore(wrapped), nullptr) << c.name;
    const Commands commands = sent();
    EXPECT_EQ(count(commands, "CreatePrimary"), c.primaries) << c.name;
    EXPECT_EQ(count(commands, "Load"), c.loads) << c.name;
    EXPECT_EQ(count(commands, "Sign"), 0) << c.name;
  }
}

// After a reboot the saved context is void; a persistent copy of our primary
// at 0x81000001 (made here with tpm2_evictcontrol, as systemd or a user
// would) is found by its recorded name and spares the CreatePrimary. Another
// object at that handle is not taken for ours.
TEST_F(TpmParentTest, PersistentCopyOfOurPrimaryIsUsedWithoutCreatePrimary) {
  if (!toolsInstalled()) GTEST_SKIP() << "no tpm2-tools";
  struct Case {
    const char* name;
    bool ours;
    bool staleContext;  // a context file from before the reboot is left behind
  };
  const std::vector<Case> cases = {{"our primary, context file gone", true, false},
                                   {"our primary, context file void", true, true},
                                   {"an RSA primary", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chip = std::make_unique<Swtpm>();  // a TPM of its own for each case
    offset = 0;
    std::remove((dir / "trace.pcap").c_str());
    std::remove(publicFile().c_str());
    Bytes before;  // a key made under the transient primary, as hosts always have
    {
      auto keys = service();
      before = keys->makeKey(deviceOnlyAccess())->wrapped();
    }
    ASSERT_TRUE(testing::pathExists(publicFile()));
    if (c.ours) {
      tool({"tpm2_evictcontrol", "-Q", "-C", "o", "-c", contextFile(), "0x81000001"});
    } else {
      tool({"tpm2_createprimary", "-Q", "-C", "o", "-G", "rsa", "-c", dir / "rsa.ctx"});
      tool({"tpm2_evictcontrol", "-Q", "-C", "o", "-c", dir / "rsa.ctx", "0x81000001"});
    }
    chip->kill();
    chip->start();  // a reboot: transient objects and saved contexts are void
    if (!c.staleContext) std::remove(contextFile().c_str());
    sent();
    auto keys = service();
    auto key = keys->restore(before);
    ASSERT_NE(key, nullptr);
    signs(*key, c.name);
    auto made = keys->makeKey(deviceOnlyAccess());
    signs(*made, c.name);
    const Bytes madeWrapped = made->wrapped();
    const Commands commands = sent();
    EXPECT_EQ(count(commands, "CreatePrimary"), c.ours ? 0 : 1);
    if (c.ours) {
      EXPECT_EQ(count(commands, "ReadPublic"), 1) << "one look at the persistent key";
      EXPECT_EQ(count(commands, "ContextLoad"), c.staleContext ? 1 : 0);
      EXPECT_FALSE(testing::pathExists(contextFile())) << "a void context is not tried again";
    }
    // Keys made under either parent load under the other.
    made.reset();
    key.reset();
    keys.reset();
    std::remove(contextFile().c_str());
    std::remove(publicFile().c_str());
    auto transient = makeTpmKeyService(chip->tcti(), "", "");
    auto underFresh = transient->restore(madeWrapped);
    ASSERT_NE(underFresh, nullptr);
    signs(*underFresh, c.name);
  }
}

// A persistent key with our primary's name is only as good as our access to
// it: when its authValue is not the empty one we use, the refusal says
// nothing about any key. Keys restore and are made under our primary made
// afresh, and the process does not try the persistent key again.
TEST_F(TpmParentTest, PersistentKeyOfOurNameWithAnUnknownAuthValueIsPassedOver) {
  struct Case {
    const char* name;
    bool restoreFirst;
  };
  const std::vector<Case> cases = {{"restore first", true}, {"create first", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chip = std::make_unique<Swtpm>();
    offset = 0;
    std::remove((dir / "trace.pcap").c_str());
    std::remove(publicFile().c_str());
    Bytes before, other;
    {
      auto keys = service();
      before = keys->makeKey(deviceOnlyAccess())->wrapped();
      other = keys->makeKey(deviceOnlyAccess())->wrapped();
    }
    {
      RawTpm raw(chip->tcti());
      raw.persistOurNameWithAuth("not the host's");
    }
    std::remove(contextFile().c_str());  // as after a reboot: only the persistent key and the recorded name
    sent();
    auto keys = service();
    Bytes made;
    auto restoreBefore = [&] {
      auto key = keys->restore(before);
      ASSERT_NE(key, nullptr) << "a refused authorization is no verdict on the key";
      signs(*key, "restored");
    };
    auto create = [&] {
      auto key = keys->makeKey(deviceOnlyAccess());
      signs(*key, "made");
      made = key->wrapped();
    };
    if (c.restoreFirst) {
      restoreBefore();
      create();
    } else {
      create();
      restoreBefore();
    }
    EXPECT_EQ(count(sent(), "CreatePrimary"), 1) << "our primary, made once";
    auto key = keys->restore(other);
    ASSERT_NE(key, nullptr);
    const Commands later = sent();
    EXPECT_EQ(count(later, "Load"), 1) << "the persistent key is not tried again";
    EXPECT_EQ(count(later, "CreatePrimary"), 0);
    key.reset();
    keys.reset();
    // Made under our primary: it restores wherever that primary is made.
    auto fresh = makeTpmKeyService(chip->tcti(), "", "")->restore(made);
    ASSERT_NE(fresh, nullptr);
    signs(*fresh, "made key under a fresh primary");
  }
}

// Without XDG_RUNTIME_DIR the saved context goes to the cache home, so a later
// process need not make the primary again; the directory is the user's alone.
TEST_F(TpmParentTest, WithoutRuntimeDirectoryTheContextIsKeptInTheCacheHome) {
  const std::string context = parentContextPath("", cacheHome(), "pcap:" + chip->tcti());
  ASSERT_EQ(context.rfind(cacheHome() + "/quorvel-seal/", 0), 0u) << context;
  const Bytes wrapped = service("")->makeKey(deviceOnlyAccess())->wrapped();
  EXPECT_EQ(testing::modeOf(cacheHome() + "/quorvel-seal"), 0700u);
  for (const std::string& file : {context, publicFile()}) {
    ASSERT_TRUE(testing::pathExists(file)) << file;
    EXPECT_EQ(testing::modeOf(file), 0600u) << file;
  }
  sent();
  auto later = service("");
  auto key = later->restore(wrapped);
  ASSERT_NE(key, nullptr);
  signs(*key, "later process");
  const Commands commands = sent();
  EXPECT_EQ(count(commands, "CreatePrimary"), 0);
  EXPECT_EQ(count(commands, "ContextLoad"), 1);
}

TEST(TpmCacheHome, FollowsXdgCacheHomeThenHome) {
  struct Case {
    const char* xdg;   // null: unset
    const char* home;  // null: unset
    std::string expected;
  };
  const std::vector<Case> cases = {{"/c", "/h", "/c"},         {nullptr, "/h", "/h/.cache"},
                                   {"relative", "/h", "/h/.cache"}, {"", "/h", "/h/.cache"},
                                   {nullptr, nullptr, ""},     {nullptr, "relative", ""}};
  const char* savedHome = std::getenv("HOME");
  const std::string home = savedHome ? savedHome : "";
  for (const Case& c : cases) {
    if (c.xdg) setenv("XDG_CACHE_HOME", c.xdg, 1);
    else unsetenv("XDG_CACHE_HOME");
    if (c.home) setenv("HOME", c.home, 1);
    else unsetenv("HOME");
    EXPECT_EQ(cacheHomeFromEnvironment(), c.expected) << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
  unsetenv("XDG_CACHE_HOME");
  if (savedHome) setenv("HOME", home.c_str(), 1);
}

TEST(TpmCacheHome, FilesAreNamedByTheTctiConfiguration) {
  EXPECT_EQ(parentContextPath("/run/user/1", "/c", "swtpm:path=/a"), parentCachePath("/run/user/1", "swtpm:path=/a"));
  EXPECT_NE(parentPublicPath("/c", "swtpm:path=/a"), parentPublicPath("/c", "swtpm:path=/b"));
  EXPECT_EQ(parentContextPath("", "", "swtpm:path=/a"), "");
  EXPECT_EQ(parentPublicPath("", "swtpm:path=/a"), "");
  const std::string context = parentContextPath("", "/c", "swtpm:path=/a");
  EXPECT_EQ(context.substr(context.size() - 4), ".ctx");
  EXPECT_EQ(parentPublicPath("/c", "swtpm:path=/a"), context.substr(0, context.size() - 4) + ".public");
}

}  // namespace
}  // namespace qseal
