// A bare TPM shared with another program (straight through ESAPI, as
// tpm2-tools or systemd would use it) that acts while a host sits idle
// between requests: it flushes the host's objects and loads its own at the
// same handles. The host must neither flush what is now the other
// program's, nor make a key under it, nor keep signing with it.
#include <gtest/gtest.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec.h"
#include "keys/tpm_templates.h"
#include "sandbox.h"
#include "support/endorsed_swtpm.h"
#include "support/esys_direct.h"
#include "support/host_process.h"
#include "support/swtpm.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using nlohmann::json;
using testing::EnvChanges;
using testing::TempDir;

constexpr const char* kSite = "https://app.example.com";
constexpr TPM2_HANDLE kFirst = 0x80000000, kSecond = 0x80000001;

std::string dpopInput(const json& jwk, const std::string& jti, const std::string& site = kSite) {
  const json header = {{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", jwk}};
  const json claims = {{"jti", jti}, {"htm", "POST"}, {"htu", site + "/token"},
                       {"iat", static_cast<std::int64_t>(time(nullptr))}};
  return Codec::toB64url(header.dump()) + "." + Codec::toB64url(claims.dump());
}

json signRequest(const json& made, const std::string& jti) {
  return {{"id", jti}, {"op", "sign"}, {"site", kSite}, {"kid", made.at("kid")},
          {"input", dpopInput(made.at("jwk"), jti)}};
}

// Another program on the same TPM, with a connection of its own for each
// step (swtpm serves one connection at a time).
class OtherProgram {
 public:
  explicit OtherProgram(std::string tcti) : tcti_(std::move(tcti)) {}

  // Flushes whatever sits at `handle`, whoever loaded it.
  void flush(TPM2_HANDLE handle) {
    run([&](ESYS_CONTEXT* e) {
      ESYS_TR object = ESYS_TR_NONE;
      ASSERT_EQ(Esys_TR_FromTPMPublic(e, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &object), 0u) << handle;
      ASSERT_EQ(Esys_FlushContext(e, object), 0u) << handle;
    });
  }

  // A primary of its own (our kind, another unique: another key, of
  // another name), or an RSA-2048 signing primary; its handle and name.
  enum class Kind { ourParentKind, rsa2048Signing, rsa2048Storage, p384Signing };
  std::pair<TPM2_HANDLE, Bytes> makePrimary(const char* tag, Kind kind = Kind::ourParentKind) {
    std::pair<TPM2_HANDLE, Bytes> out{0, {}};
    const bool rsa = kind == Kind::rsa2048Signing || kind == Kind::rsa2048Storage;
    run([&](ESYS_CONTEXT* e) {
      TPM2B_PUBLIC tmpl = parentTemplate();
      if (kind == Kind::p384Signing) {
        TPMT_PUBLIC& p = tmpl.publicArea;
        p.objectAttributes = TPMA_OBJECT_SIGN_ENCRYPT | TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                             TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH;
        p.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
        p.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
        p.parameters.eccDetail.curveID = TPM2_ECC_NIST_P384;
        p.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
      }
      if (rsa) {
        tmpl = TPM2B_PUBLIC{};
        TPMT_PUBLIC& p = tmpl.publicArea;
        p.type = TPM2_ALG_RSA;
        p.nameAlg = TPM2_ALG_SHA256;
        p.objectAttributes = TPMA_OBJECT_SIGN_ENCRYPT | TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                             TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH;
        p.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
        p.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
        p.parameters.rsaDetail.keyBits = 2048;
        if (kind == Kind::rsa2048Storage) {
          // tpm2_createprimary's default: a restricted decryption key.
          p.objectAttributes = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM |
                               TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH;
          p.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_AES;
          p.parameters.rsaDetail.symmetric.keyBits.aes = 128;
          p.parameters.rsaDetail.symmetric.mode.aes = TPM2_ALG_CFB;
        }
      }
      const std::size_t size = std::strlen(tag);
      if (!rsa) {
        tmpl.publicArea.unique.ecc.x.size = static_cast<UINT16>(size);
        std::memcpy(tmpl.publicArea.unique.ecc.x.buffer, tag, size);
      } else {
        tmpl.publicArea.unique.rsa.size = static_cast<UINT16>(size);
        std::memcpy(tmpl.publicArea.unique.rsa.buffer, tag, size);
      }
      ESYS_TR handle = ESYS_TR_NONE;
      ASSERT_EQ(testing::createOwnerPrimary(e, tmpl, handle), 0u) << tag;
      ASSERT_EQ(Esys_TR_GetTpmHandle(e, handle, &out.first), 0u);
      TPM2B_NAME* name = nullptr;
      ASSERT_EQ(Esys_TR_GetName(e, handle, &name), 0u);
      out.second.assign(name->name, name->name + name->size);
      Esys_Free(name);
    });
    return out;
  }

  // What sits at each transient handle now, by name.
  std::map<TPM2_HANDLE, Bytes> objects() {
    std::map<TPM2_HANDLE, Bytes> out;
    run([&](ESYS_CONTEXT* e) {
      std::vector<TPM2_HANDLE> handles;
      ASSERT_EQ(testing::transientObjects(e, handles), 0u);
      for (TPM2_HANDLE h : handles) {
        ESYS_TR object = ESYS_TR_NONE;
        if (Esys_TR_FromTPMPublic(e, h, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &object) != 0) continue;
        TPM2B_NAME* name = nullptr;
        if (Esys_TR_GetName(e, object, &name) == 0) out[h].assign(name->name, name->name + name->size);
        Esys_Free(name);
      }
    });
    return out;
  }

 private:
  template <typename Step>
  void run(Step step) {
    TSS2_TCTI_CONTEXT* t = nullptr;
    ESYS_CONTEXT* e = nullptr;
    if (Tss2_TctiLdr_Initialize(tcti_.c_str(), &t) != 0) throw std::runtime_error("other program: no TCTI");
    if (Esys_Initialize(&e, t, nullptr) != 0) {
      Tss2_TctiLdr_Finalize(&t);
      throw std::runtime_error("other program: no ESAPI");
    }
    step(e);
    Esys_Finalize(&e);
    Tss2_TctiLdr_Finalize(&t);
  }

  std::string tcti_;
};

class SharedTpmTest : public ::testing::Test {
 protected:
  void SetUp() override { QSEAL_REQUIRE_SWTPM(); }
  EnvChanges env() const {
    return {{"QUORVEL_SEAL_TCTI", tpm.tcti()}, {"QUORVEL_SEAL_HOME", dir / "store"},
            {"XDG_RUNTIME_DIR", dir / "run"},  {"XDG_CACHE_HOME", dir / "cache"},
            {"TSS2_LOG", "all+none"}};
  }
  TempDir dir;
  testing::Swtpm tpm;
  OtherProgram other{tpm.tcti()};
};

// Where the host's old handles now hold another program's objects, each
// way the host lets go of them (a change of key, its primary made afresh,
// its end) leaves those objects loaded.
TEST_F(SharedTpmTest, TheHostNeverFlushesAnotherProgramsObject) {
  enum class When { changeOfKey, primaryMadeAfresh, exit };
  struct Case {
    const char* name;
    When when;
  };
  const std::vector<Case> cases = {
      {"a change of key", When::changeOfKey},
      {"its primary made afresh", When::primaryMadeAfresh},
      {"its end", When::exit},
  };
  int round = 0;
  for (const Case& c : cases) {
    ++round;
    json first, second;
    {
      testing::LiveHost maker(env());
      first = maker.call({{"id", 1}, {"op", "create"}, {"site", kSite}});
      second = maker.call({{"id", 2}, {"op", "create"}, {"site", kSite}});
      ASSERT_EQ(first.value("ok", false), true) << first.dump();
      ASSERT_EQ(second.value("ok", false), true) << second.dump();
      ASSERT_EQ(maker.finish(), 0);
    }
    ASSERT_TRUE(other.objects().empty()) << c.name << ": the maker left objects behind";
    // A host whose parent comes from the context file, holding it at the
    // first handle and its first key at the second.
    testing::LiveHost host(env());
    const json signed1 = host.call(signRequest(first, "jti-shared-" + std::to_string(round) + "-a"));
    ASSERT_EQ(signed1.value("ok", false), true) << c.name << signed1.dump();
    ASSERT_EQ(other.objects().size(), 2u) << c.name;
    std::map<TPM2_HANDLE, Bytes> foreign;
    if (c.when != When::changeOfKey) {
      other.flush(kFirst);
      foreign.insert(other.makePrimary("other-primary"));
    }
    if (c.when != When::primaryMadeAfresh) {
      other.flush(kSecond);
      foreign.insert(other.makePrimary(
          "other-key", c.when == When::exit ? OtherProgram::Kind::rsa2048Signing : OtherProgram::Kind::ourParentKind));
    }
    for (const auto& [handle, name] : foreign) ASSERT_TRUE(handle == kFirst || handle == kSecond) << handle;
    if (c.when == When::exit) {
      EXPECT_EQ(host.finish(), 0) << c.name;
    } else {
      const json signed2 = host.call(signRequest(second, "jti-shared-" + std::to_string(round) + "-b"));
      EXPECT_EQ(signed2.value("ok", false), true) << c.name << signed2.dump();
    }
    const std::map<TPM2_HANDLE, Bytes> after = other.objects();
    for (const auto& [handle, name] : foreign) {
      auto it = after.find(handle);
      EXPECT_TRUE(it != after.end() && it->second == name) << c.name << ": the other program's object at 0x" << std::hex
                                                           << handle << " was flushed";
    }
    if (c.when != When::exit) {
      EXPECT_EQ(host.finish(), 0);
    }
    for (const auto& [handle, name] : other.objects()) other.flush(handle);
  }
}

// Another program's signing key at the resident key's handle refuses the
// host's scheme (RSA) or its digest's size (P-384) on every try: the host
// forgets that handle and loads its own key again, once, and signs; the
// other program's key stays loaded.
TEST_F(SharedTpmTest, ASignRefusedAtTheResidentHandleLoadsTheKeyAgain) {
  struct Case {
    const char* name;
    OtherProgram::Kind kind;
  };
  const std::vector<Case> cases = {{"RSA-2048", OtherProgram::Kind::rsa2048Signing},
                                   {"P-384", OtherProgram::Kind::p384Signing}};
  testing::LiveHost host(env());
  const json made = host.call({{"id", 1}, {"op", "create"}, {"site", kSite}});
  ASSERT_EQ(made.value("ok", false), true) << made.dump();
  int round = 0;
  for (const Case& c : cases) {
    const std::string jti = "jti-refused-" + std::to_string(++round);
    ASSERT_EQ(host.call(signRequest(made, jti + "-a")).value("ok", false), true) << c.name;
    // The session key is the resident one now, at the handle after the parent's.
    const auto before = other.objects();
    ASSERT_EQ(before.size(), 2u) << c.name;
    const TPM2_HANDLE resident = before.rbegin()->first;
    other.flush(resident);
    // The TPM fills the lowest free slot first: a filler takes any below.
    std::vector<TPM2_HANDLE> fillers;
    std::pair<TPM2_HANDLE, Bytes> signer;
    for (int i = 0; i < 2; ++i) {
      signer = other.makePrimary(i == 0 ? "foreign-signer-0" : "foreign-signer-1", c.kind);
      if (signer.first == resident) break;
      fillers.push_back(signer.first);
    }
    for (TPM2_HANDLE filler : fillers) other.flush(filler);
    const auto& [handle, name] = signer;
    ASSERT_EQ(handle, resident) << c.name;
    for (const char* step : {"-b", "-c"}) {
      const json answer = host.call(signRequest(made, jti + step));
      EXPECT_EQ(answer.value("ok", false), true) << c.name << step << " " << answer.dump();
    }
    const auto after = other.objects();
    auto it = after.find(handle);
    EXPECT_TRUE(it != after.end() && it->second == name) << c.name << ": the other program's key was flushed";
    other.flush(handle);
  }
  EXPECT_EQ(host.finish(), 0);
}

// The host's primary replaced, at its handle, by another program's primary
// (of our kind or RSA) while the host sits idle: a create for a known site
// and for a new one makes its keys under our primary all the same, and they
// sign in this host and in a fresh one.
// Whether the host's sandbox holds the swtpm's socket files by the files
// they were at start (Landlock 9, or a root of its own where the user may
// make a user namespace): a restarted swtpm is then out of its reach.
bool socketFilesHeld() {
  const char* off = std::getenv(kSandboxVariable);
  if (off != nullptr && std::string(off) == "off") return false;
  if (landlockAbi() >= 9) return true;
  const pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SharedTpm, KeysAreNeverMadeUnderAnotherProgramsObject) {
  QSEAL_REQUIRE_SWTPM();
  struct Case {
    const char* name;
    const char* site;  // created once before the swap when it is the known site
    bool known;
    OtherProgram::Kind kind;
    bool reset = false;  // the TPM reset first, and the other program's primary made first after it
  };
  const std::vector<Case> cases = {
      {"known site, an ECC primary", kSite, true, OtherProgram::Kind::ourParentKind},
      {"new site, an ECC primary", "https://new.example.com", false, OtherProgram::Kind::ourParentKind},
      {"new site, an RSA storage primary", "https://new.example.com", false, OtherProgram::Kind::rsa2048Storage},
      {"known site, an RSA signing primary", kSite, true, OtherProgram::Kind::rsa2048Signing},
      {"after a TPM reset, an ECC primary first", "https://new.example.com", false,
       OtherProgram::Kind::ourParentKind, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::Swtpm tpm;
    OtherProgram other(tpm.tcti());
    const EnvChanges env = {{"QUORVEL_SEAL_TCTI", tpm.tcti()}, {"QUORVEL_SEAL_HOME", dir / "store"},
                            {"XDG_RUNTIME_DIR", dir / "run"},  {"XDG_CACHE_HOME", dir / "cache"},
                            {"TSS2_LOG", "all+none"}};
    auto host = std::make_unique<testing::LiveHost>(env);
    const json first = host->call({{"id", 1}, {"op", "create"}, {"site", kSite}});
    ASSERT_EQ(first.value("ok", false), true) << c.name << first.dump();
    if (c.reset) {
      tpm.kill();
      tpm.start();
      // Under a sandbox that holds the simulator's socket files as they
      // were at start, the host cannot reach the restarted one: a fresh
      // host, whose parent file still names the handle, takes over.
      if (socketFilesHeld()) {
        EXPECT_EQ(host->finish(), 0);
        host = std::make_unique<testing::LiveHost>(env);
      }
    } else {
      other.flush(kFirst);
    }
    const auto [handle, name] = other.makePrimary("other-primary", c.kind);
    ASSERT_EQ(handle, kFirst) << c.name;
    const json made = host->call({{"id", 2}, {"op", "create"}, {"site", c.site}});
    ASSERT_EQ(made.value("ok", false), true) << c.name << made.dump();
    auto signAt = [&](const char* site, const std::string& jti) {
      json request = signRequest(made, jti);
      request["site"] = site;
      request["input"] = dpopInput(made.at("jwk"), jti, site);
      return request;
    };
    const json here = host->call(signAt(c.site, "jti-parent-here"));
    EXPECT_EQ(here.value("ok", false), true) << c.name << ": in the same host " << here.dump();
    EXPECT_EQ(host->finish(), 0);
    const auto after = other.objects();
    auto it = after.find(handle);
    EXPECT_TRUE(it != after.end() && it->second == name) << c.name << ": the other program's primary was flushed";
    other.flush(handle);
    testing::LiveHost fresh(env);
    const json there = fresh.call(signAt(c.site, "jti-parent-fresh"));
    EXPECT_EQ(there.value("ok", false), true) << c.name << ": in a fresh host " << there.dump();
    // The site's computer key, made in the same create, seals again as it did.
    const json again = fresh.call({{"id", 3}, {"op", "create"}, {"site", c.site}});
    ASSERT_EQ(again.value("ok", false), true) << c.name << again.dump();
    EXPECT_EQ(again.at("seal").at("ck"), made.at("seal").at("ck")) << c.name << ": the computer key was replaced";
    EXPECT_EQ(fresh.finish(), 0);
  }
}

// The same for a site's attestation key: made at "enroll" while another
// program's primary holds our primary's handle, it is the one a fresh host
// enrolls with again (a relying party's pin holds).
TEST(SharedTpm, AnAttestationKeyIsNeverMadeUnderAnotherProgramsObject) {
  QSEAL_REQUIRE_ENDORSED_SWTPM();
  TempDir dir;
  testing::EndorsedSwtpm tpm;
  OtherProgram other(tpm.tcti());
  EnvChanges env = {{"QUORVEL_SEAL_TCTI", tpm.tcti()}, {"QUORVEL_SEAL_HOME", dir / "store"},
                    {"XDG_RUNTIME_DIR", dir / "run"},  {"XDG_CACHE_HOME", dir / "cache"},
                    {"TSS2_LOG", "all+none"}};
  testing::StartOptions forExtension;
  testing::allowEnrollment(dir / "config", kSite, env, forExtension);
  testing::LiveHost host(env, QSEAL_BINARY, forExtension);
  const json made = host.call({{"id", 1}, {"op", "create"}, {"site", kSite}});
  ASSERT_EQ(made.value("ok", false), true) << made.dump();
  other.flush(kFirst);
  const auto [handle, name] = other.makePrimary("other-primary");
  ASSERT_EQ(handle, kFirst);
  const json enrolled = host.call({{"id", 2}, {"op", "enroll"}, {"site", kSite}});
  ASSERT_EQ(enrolled.value("ok", false), true) << enrolled.dump();
  EXPECT_EQ(host.finish(), 0);
  other.flush(handle);
  testing::LiveHost fresh(env, QSEAL_BINARY, forExtension);
  const json again = fresh.call({{"id", 3}, {"op", "enroll"}, {"site", kSite}});
  ASSERT_EQ(again.value("ok", false), true) << again.dump();
  EXPECT_EQ(again.value("ak", json()), enrolled.value("ak", json())) << "the attestation key was made again";
  EXPECT_EQ(fresh.finish(), 0);
}

}  // namespace
}  // namespace qseal
