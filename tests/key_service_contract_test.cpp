// One contract for every key service: the software one the tests use and the
// TPM one the product uses, on a private swtpm reached directly and through a
// resource manager (tpm2-abrmd), as on a real machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec.h"
#include "keys/attestor.h"
#include "keys/soft_key_service.h"
#include "keys/tpm_key_file.h"
#include "keys/tpm_key_service.h"
#include "support/attest_check.h"
#include "support/credential.h"
#include "support/es256.h"
#include "support/resource_manager.h"
#include "support/swtpm.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using testing::es256Verifies;
using testing::startTpm;
using testing::Swtpm;
using testing::TempDir;
using testing::TestTpm;
using testing::TpmRoute;

std::string_view text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Two services on the same chip (a second one stands for a later process)
// and one on another chip.
struct World {
  virtual ~World() = default;
  virtual std::shared_ptr<KeyService> first() = 0;
  virtual std::shared_ptr<KeyService> sameChip() = 0;
  virtual std::shared_ptr<KeyService> otherChip() = 0;
};

struct SoftWorld : World {
  std::array<std::uint8_t, 32> secret{7, 1, 2, 3};
  static std::shared_ptr<KeyService> attesting(std::shared_ptr<SoftKeyService> keys) {
    keys->enableAttestation();
    return keys;
  }
  std::shared_ptr<KeyService> first() override { return attesting(std::make_shared<SoftKeyService>(secret)); }
  std::shared_ptr<KeyService> sameChip() override { return attesting(std::make_shared<SoftKeyService>(secret)); }
  std::shared_ptr<KeyService> otherChip() override { return attesting(std::make_shared<SoftKeyService>()); }
};

struct TpmWorld : World {
  explicit TpmWorld(TpmRoute route) : chip(startTpm(route)), other(startTpm(route)) {}
  std::unique_ptr<TestTpm> chip, other;
  TempDir runtime;
  std::shared_ptr<KeyService> first() override { return makeTpmKeyService(chip->tcti(), runtime.path()); }
  std::shared_ptr<KeyService> sameChip() override { return makeTpmKeyService(chip->tcti(), runtime.path()); }
  std::shared_ptr<KeyService> otherChip() override { return makeTpmKeyService(other->tcti(), runtime.path()); }
};

struct Backend {
  std::string name;
  std::optional<TpmRoute> route;  // none: needs no TPM
  std::function<std::unique_ptr<World>()> make;
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class KeyServiceContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam().route) QSEAL_REQUIRE_ROUTE(*GetParam().route);
    world = GetParam().make();
    keys = world->first();
    ASSERT_EQ(keys->availability(), Availability::ready);
  }
  std::unique_ptr<World> world;
  std::shared_ptr<KeyService> keys;
};

TEST_P(KeyServiceContract, SignaturesVerifyForEveryMessageSize) {
  auto key = keys->makeKey(deviceOnlyAccess());
  const PublicPoint point = key->publicPoint();
  EXPECT_EQ(point[0], 0x04);
  for (std::size_t size : {0u, 1u, 32u, 1000u, 65536u}) {
    Bytes message(size, static_cast<std::uint8_t>(size));
    const RawSignature sig = key->sign(message);
    EXPECT_TRUE(es256Verifies(point, text(message), sig)) << size;
    Bytes other = message;
    other.push_back(1);
    EXPECT_FALSE(es256Verifies(point, text(other), sig)) << size;
  }
}

TEST_P(KeyServiceContract, WrappedKeyRestoresInAnotherServiceOfTheSameChip) {
  auto key = keys->makeKey(deviceOnlyAccess());
  const Bytes wrapped = key->wrapped();
  const PublicPoint point = key->publicPoint();
  key.reset();
  keys.reset();
  auto later = world->sameChip();
  auto again = later->restore(wrapped);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->publicPoint(), point);
  EXPECT_EQ(again->wrapped(), wrapped);
  const Bytes message = {'h', 'i'};
  EXPECT_TRUE(es256Verifies(point, text(message), again->sign(message)));
}

TEST_P(KeyServiceContract, NewKeysAreDistinct) {
  auto a = keys->makeKey(deviceOnlyAccess());
  auto b = keys->makeKey(deviceOnlyAccess());
  EXPECT_NE(a->publicPoint(), b->publicPoint());
  EXPECT_NE(a->wrapped(), b->wrapped());
}

// More keys alive at once than swtpm has object slots: each still signs.
TEST_P(KeyServiceContract, ManyLiveKeysAllSign) {
  std::vector<Bytes> wrapped;
  for (int i = 0; i < 5; ++i) wrapped.push_back(keys->makeKey(deviceOnlyAccess())->wrapped());
  std::vector<std::unique_ptr<SigningKey>> live;
  for (const Bytes& w : wrapped) {
    live.push_back(keys->restore(w));
    ASSERT_NE(live.back(), nullptr);
  }
  const Bytes message = {1, 2, 3};
  for (int round = 0; round < 2; ++round)
    for (auto& key : live) EXPECT_TRUE(es256Verifies(key->publicPoint(), text(message), key->sign(message)));
}

TEST_P(KeyServiceContract, KeyOutlivesItsService) {
  auto key = keys->makeKey(deviceOnlyAccess());
  keys.reset();
  const Bytes message = {9};
  EXPECT_TRUE(es256Verifies(key->publicPoint(), text(message), key->sign(message)));
}

TEST_P(KeyServiceContract, RefusesAccessItCannotHonour) {
  const AccessControl cases[] = {{.thisDeviceOnly = false, .userPresence = false},
                                 {.thisDeviceOnly = true, .userPresence = true}};
  for (const AccessControl& access : cases) EXPECT_THROW(keys->makeKey(access), KeyServiceError);
}

// Bytes that will never restore a key give nothing, never an exception.
TEST_P(KeyServiceContract, DamagedOrForeignBytesRestoreNothing) {
  const Bytes good = keys->makeKey(deviceOnlyAccess())->wrapped();
  const Bytes foreign = world->otherChip()->makeKey(deviceOnlyAccess())->wrapped();
  auto flipped = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  struct Case {
    std::string name;
    Bytes bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"not a key", Bytes(good.size(), 0x5A)},
      {"last byte dropped", Bytes(good.begin(), good.end() - 1)},
      {"trailing byte", [&] { Bytes b = good; b.push_back(0); return b; }()},
      {"two keys back to back", [&] { Bytes b = good; b.insert(b.end(), good.begin(), good.end()); return b; }()},
      {"first byte", flipped(0)},
      {"quarter", flipped(good.size() / 4)},
      {"middle", flipped(good.size() / 2)},
      {"three quarters", flipped(good.size() * 3 / 4)},
      {"last byte", flipped(good.size() - 1)},
      {"from another chip", foreign},
  };
  for (const Case& c : cases) {
    std::unique_ptr<SigningKey> key;
    EXPECT_NO_THROW(key = keys->restore(c.bytes)) << c.name;
    EXPECT_EQ(key, nullptr) << c.name;
  }
  EXPECT_NE(keys->restore(good), nullptr);
}

// Every backend the contracts run over.
const Backend kBackends[] = {
    {"soft", std::nullopt, [] { return std::make_unique<SoftWorld>(); }},
    {"tpm", TpmRoute::bare, [] { return std::make_unique<TpmWorld>(TpmRoute::bare); }},
    {"tpm_abrmd", TpmRoute::resourceManager, [] { return std::make_unique<TpmWorld>(TpmRoute::resourceManager); }},
};
std::string backendName(const ::testing::TestParamInfo<Backend>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Backends, KeyServiceContract,
                         ::testing::ValuesIn(kBackends), backendName);

// Attestation by the same contract over every backend: what a relying party
// checks of a certification (written apart from the host, support/
// attest_check), and credentials made by a relying party's own TPM, which
// only the attestation key they name activates.
class AttestationContract : public KeyServiceContract {
 protected:
  void SetUp() override {
    QSEAL_REQUIRE_ROUTE(TpmRoute::bare);  // the relying party's TPM
    KeyServiceContract::SetUp();
    attestor = keys->attestor();
    ASSERT_NE(attestor, nullptr);
    rp = startTpm(TpmRoute::bare);
  }
  static Bytes nameOfArea(const Bytes& area) { return testing::nameOf(*testing::parsePublicArea(area)); }
  static nlohmann::json asSent(const Certification& c) {
    return {{"public", Codec::toB64url(c.publicArea)}, {"attest", Codec::toB64url(c.attest)},
            {"sig", Codec::toB64url(c.sig)}};
  }
  Attestor* attestor = nullptr;
  std::unique_ptr<TestTpm> rp;
};

TEST_P(AttestationContract, CertificationsPassARelyingPartysChecks) {
  auto ak = attestor->makeAttestationKey();
  auto key = keys->makeKey(deviceOnlyAccess());
  const Bytes qualifier(32, 0x5a), other(32, 0xa5);
  const PublicPoint point = key->publicPoint();
  // In one request of the host, as the host makes them: the attestation key
  // stays held to its end.
  keys->beginRequest();
  for (int round = 0; round < 2; ++round) {  // the second with both loaded already
    const Certification c = ak->certify(*key, qualifier);
    EXPECT_EQ(testing::certificationFault(asSent(c), ak->publicArea(), qualifier), "") << round;
    EXPECT_EQ(testing::pointOf(*testing::parsePublicArea(c.publicArea)), Bytes(point.begin(), point.end()));
    EXPECT_EQ(testing::certificationFault(asSent(c), ak->publicArea(), other), "extraData");
  }
  keys->endRequest();
  // Another key of the service, and one restored from its bytes.
  auto second = keys->restore(keys->makeKey(deviceOnlyAccess())->wrapped());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(testing::certificationFault(asSent(ak->certify(*second, other)), ak->publicArea(), other), "");
  // A key of another chip is no subject here.
  auto foreign = world->otherChip()->makeKey(deviceOnlyAccess());
  EXPECT_THROW(ak->certify(*foreign, qualifier), KeyServiceError);
}

TEST_P(AttestationContract, AttestationKeysRestoreOnTheirChipAndAsNothingElse) {
  auto ak = attestor->makeAttestationKey();
  const Bytes wrapped = ak->wrapped();
  auto later = world->sameChip();
  ASSERT_NE(later->attestor(), nullptr);
  auto again = later->attestor()->restoreAttestationKey(wrapped);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->publicArea(), ak->publicArea());
  auto key = later->makeKey(deviceOnlyAccess());
  const Bytes qualifier(32, 1);
  EXPECT_EQ(testing::certificationFault(asSent(again->certify(*key, qualifier)), ak->publicArea(), qualifier), "");
  EXPECT_NE(attestor->makeAttestationKey()->publicArea(), ak->publicArea());
  EXPECT_EQ(world->otherChip()->attestor()->restoreAttestationKey(wrapped), nullptr);
  EXPECT_EQ(keys->restore(wrapped), nullptr) << "an attestation key is no signing key";
  EXPECT_EQ(attestor->restoreAttestationKey(keys->makeKey(deviceOnlyAccess())->wrapped()), nullptr);
  Bytes damaged = wrapped;
  damaged[damaged.size() / 2] ^= 1;
  EXPECT_EQ(attestor->restoreAttestationKey(damaged), nullptr);
}

TEST_P(AttestationContract, CredentialsActivateForTheirKeyOnly) {
  auto ak = attestor->makeAttestationKey();
  auto otherAk = attestor->makeAttestationKey();
  const Endorsement ek = attestor->endorsement(EkKind::preferred);
  ASSERT_TRUE(testing::parsePublicArea(ek.publicArea).has_value());
  EXPECT_EQ(ek.manufacturer.size(), 4u);
  auto bytes = [](const std::string& b64) { return *Codec::fromB64url(b64); };
  const testing::Challenge made = testing::makeCredential(rp->tcti(), ek.publicArea, nameOfArea(ak->publicArea()));
  EXPECT_EQ(ak->activate(EkKind::preferred, bytes(made.credentialBlob), bytes(made.encryptedSecret)),
            Bytes(made.secret.begin(), made.secret.end()));
  EXPECT_THROW(otherAk->activate(EkKind::preferred, bytes(made.credentialBlob), bytes(made.encryptedSecret)),
               CredentialRefused);
  Bytes damaged = bytes(made.credentialBlob);
  damaged[4] ^= 1;  // in the integrity HMAC
  EXPECT_THROW(ak->activate(EkKind::preferred, damaged, bytes(made.encryptedSecret)), CredentialRefused);
  // For another chip's endorsement key.
  const Endorsement foreign = world->otherChip()->attestor()->endorsement(EkKind::preferred);
  const testing::Challenge elsewhere =
      testing::makeCredential(rp->tcti(), foreign.publicArea, nameOfArea(ak->publicArea()));
  EXPECT_THROW(ak->activate(EkKind::preferred, bytes(elsewhere.credentialBlob), bytes(elsewhere.encryptedSecret)),
               CredentialRefused);
}

INSTANTIATE_TEST_SUITE_P(Backends, AttestationContract,
                         ::testing::ValuesIn(kBackends), backendName);

// What only the TPM service shows: its key files, its parent cache and its
// behaviour when the TPM goes away; on a bare TPM and behind a resource
// manager alike.
class TpmKeyServiceTest : public ::testing::TestWithParam<TpmRoute> {
 protected:
  void SetUp() override {
    QSEAL_REQUIRE_ROUTE(GetParam());
    chip = startTpm(GetParam());
  }
  std::string cachePath() const { return parentCachePath(runtime.path(), chip->tcti()); }
  std::unique_ptr<TestTpm> chip;
  TempDir runtime;
};

std::uint32_t big32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
std::uint16_t big16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

// Read from the marshalled public area itself, not through the TSS.
TEST_P(TpmKeyServiceTest, KeysAreDeviceBoundPasswordFreeEs256Keys) {
  auto keys = makeTpmKeyService(chip->tcti(), runtime.path());
  auto key = keys->makeKey(deviceOnlyAccess());
  auto file = parseTpmKeyFile(key->wrapped());
  ASSERT_TRUE(file);
  const Bytes& pub = file->publicArea;
  ASSERT_GE(pub.size(), 24u);
  EXPECT_EQ(big16(pub, 2), 0x0023);  // ECC
  EXPECT_EQ(big16(pub, 4), 0x000B);  // SHA-256 names
  const std::uint32_t fixedTPM = 1u << 1, fixedParent = 1u << 4, sensitiveDataOrigin = 1u << 5,
                      userWithAuth = 1u << 6, noDA = 1u << 10, sign = 1u << 18;
  EXPECT_EQ(big32(pub, 6), fixedTPM | fixedParent | sensitiveDataOrigin | userWithAuth | noDA | sign);
  EXPECT_EQ(big16(pub, 10), 0);       // no policy
  EXPECT_EQ(big16(pub, 12), 0x0010);  // no symmetric algorithm
  EXPECT_EQ(big16(pub, 14), 0x0018);  // ECDSA
  EXPECT_EQ(big16(pub, 16), 0x000B);  // with SHA-256
  EXPECT_EQ(big16(pub, 18), 0x0003);  // P-256
  EXPECT_EQ(big16(pub, 20), 0x0010);  // no KDF
  const PublicPoint point = key->publicPoint();
  const std::uint16_t xSize = big16(pub, 22);
  ASSERT_LE(xSize, 32);
  EXPECT_TRUE(std::equal(pub.begin() + 24, pub.begin() + 24 + xSize, point.begin() + 1 + 32 - xSize));
}

TEST_P(TpmKeyServiceTest, ParentContextIsCachedPrivatelyAndReused) {
  auto keys = makeTpmKeyService(chip->tcti(), runtime.path());
  ASSERT_EQ(keys->availability(), Availability::ready);
  EXPECT_FALSE(testing::pathExists(cachePath())) << "availability() alone makes no parent";
  const Bytes wrapped = keys->makeKey(deviceOnlyAccess())->wrapped();
  ASSERT_TRUE(testing::pathExists(cachePath()));
  EXPECT_EQ(testing::modeOf(cachePath()), 0600u);
  const std::string saved = testing::readText(cachePath());
  keys.reset();
  auto later = makeTpmKeyService(chip->tcti(), runtime.path());
  EXPECT_NE(later->restore(wrapped), nullptr);
  EXPECT_EQ(testing::readText(cachePath()), saved) << "a loadable cache is used as it is";
}

// A cache that does not load (damaged, from another TPM, or from before a
// reset) leads to a new parent and a fresh cache, never to a failure.
TEST_P(TpmKeyServiceTest, UnusableCacheIsReplaced) {
  const Bytes wrapped = makeTpmKeyService(chip->tcti(), runtime.path())->makeKey(deviceOnlyAccess())->wrapped();
  const std::string good = testing::readText(cachePath());
  auto stranger = startTpm(GetParam());
  TempDir strangerRuntime;
  makeTpmKeyService(stranger->tcti(), strangerRuntime.path())->makeKey(deviceOnlyAccess());
  const std::string foreign = testing::readText(parentCachePath(strangerRuntime.path(), stranger->tcti()));
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 1;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"garbage", "not a context"}, {"truncated", good.substr(0, good.size() - 3)},
      {"damaged", flipped},         {"other TPM", foreign}};
  for (const auto& [name, content] : cases) {
    testing::writeText(cachePath(), content);
    auto keys = makeTpmKeyService(chip->tcti(), runtime.path());
    auto key = keys->restore(wrapped);
    ASSERT_NE(key, nullptr) << name;
    EXPECT_TRUE(es256Verifies(key->publicPoint(), text(Bytes{1}), key->sign(Bytes{1}))) << name;
    EXPECT_NE(testing::readText(cachePath()), content) << name;
  }
}

TEST_P(TpmKeyServiceTest, NoRuntimeDirectoryMeansNoCache) {
  EXPECT_EQ(parentCachePath("", chip->tcti()), "");
  auto keys = makeTpmKeyService(chip->tcti(), "");
  auto key = keys->makeKey(deviceOnlyAccess());
  EXPECT_TRUE(es256Verifies(key->publicPoint(), text(Bytes{2}), key->sign(Bytes{2})));
  EXPECT_FALSE(testing::pathExists(cachePath()));
}

// Never an empty TCTI configuration: the loader's fallback list ends with a
// simulator port on localhost that any local user could open.
TEST(TpmEnvironment, ChoosesTheTctiAndTheRuntimeDirectory) {
  struct Case {
    const char* value;  // null: unset
    std::string tcti, runtime;
  };
  const std::vector<Case> cases = {{nullptr, "device:/dev/tpmrm0", ""},
                                   {"", "device:/dev/tpmrm0", ""},
                                   {"relative/dir", "relative/dir", ""},
                                   {"/run/user/1000", "/run/user/1000", "/run/user/1000"}};
  for (const Case& c : cases) {
    for (const char* name : {"QUORVEL_SEAL_TCTI", "XDG_RUNTIME_DIR"}) {
      if (c.value) setenv(name, c.value, 1);
      else unsetenv(name);
    }
    EXPECT_EQ(tctiFromEnvironment(), c.tcti) << (c.value ? c.value : "unset");
    EXPECT_EQ(runtimeDirFromEnvironment(), c.runtime) << (c.value ? c.value : "unset");
  }
  unsetenv("QUORVEL_SEAL_TCTI");
  unsetenv("XDG_RUNTIME_DIR");
}

TEST(TpmEnvironment, CacheFileIsNamedByTheTctiConfiguration) {
  const std::string a = parentCachePath("/run/user/1", "swtpm:path=/a");
  const std::string b = parentCachePath("/run/user/1", "swtpm:path=/b");
  EXPECT_NE(a, b);
  // In the host's own folder, the one place of the runtime directory it may write.
  EXPECT_EQ(a.rfind("/run/user/1/quorvel-seal/parent-", 0), 0u);
  EXPECT_EQ(a.size(), std::string("/run/user/1/quorvel-seal/parent-").size() + 64 + 4);
  EXPECT_EQ(runtimeFolder("/run/user/1"), "/run/user/1/quorvel-seal");
  EXPECT_EQ(runtimeFolder(""), "");
}

TEST_P(TpmKeyServiceTest, UnreachableTpmIsUnavailableAndFailsPassingly) {
  auto keys = makeTpmKeyService("swtpm:path=" + runtime.path() + "/none", runtime.path());
  EXPECT_EQ(keys->availability(), Availability::none);
  EXPECT_THROW(keys->makeKey(deviceOnlyAccess()), KeyServiceError);
  const Bytes wrapped = makeTpmKeyService(chip->tcti(), "")->makeKey(deviceOnlyAccess())->wrapped();
  EXPECT_THROW(keys->restore(wrapped), KeyServiceError) << "a TPM that is not there is no verdict on the bytes";
}

// The TPM dies while the service holds a context, a parent and a loaded key;
// once a TPM answers again the same service works without a restart.
TEST_P(TpmKeyServiceTest, RecoversWhenTheTpmComesBack) {
  auto keys = makeTpmKeyService(chip->tcti(), runtime.path());
  auto key = keys->makeKey(deviceOnlyAccess());
  const Bytes wrapped = key->wrapped();
  auto loaded = keys->restore(wrapped);
  ASSERT_NE(loaded, nullptr);
  chip->kill();
  EXPECT_EQ(keys->availability(), Availability::none);
  EXPECT_THROW(loaded->sign(Bytes{1}), KeyServiceError);
  EXPECT_THROW(keys->restore(wrapped), KeyServiceError);
  EXPECT_THROW(keys->makeKey(deviceOnlyAccess()), KeyServiceError);
  chip->start();
  EXPECT_EQ(keys->availability(), Availability::ready);
  EXPECT_TRUE(es256Verifies(loaded->publicPoint(), text(Bytes{3}), loaded->sign(Bytes{3})));
  auto again = keys->restore(wrapped);
  ASSERT_NE(again, nullptr) << "a reset TPM still holds the same seeds";
  EXPECT_TRUE(es256Verifies(again->publicPoint(), text(Bytes{4}), again->sign(Bytes{4})));
  EXPECT_NE(keys->makeKey(deviceOnlyAccess()), nullptr);
}

// A TPM reset between two uses voids the parent handle the service holds
// without any error on the link: the next use must notice and remake it,
// not take the refusal as a verdict on the key.
TEST_P(TpmKeyServiceTest, ResetUnderAnOpenContextIsNoVerdictOnTheKey) {
  // Behind a manager the TPM resets only with the manager (see
  // ResourceManager::kill), and then the link does report it.
  if (GetParam() == TpmRoute::resourceManager) GTEST_SKIP() << "a reset behind a manager breaks the link";
  auto keys = makeTpmKeyService(chip->tcti(), runtime.path());
  const Bytes wrapped = keys->makeKey(deviceOnlyAccess())->wrapped();
  const std::string before = testing::readText(cachePath());
  chip->kill();
  chip->start();
  auto key = keys->restore(wrapped);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(es256Verifies(key->publicPoint(), text(Bytes{5}), key->sign(Bytes{5})));
  EXPECT_NE(testing::readText(cachePath()), before) << "the voided cache is refreshed";
  chip->kill();
  chip->start();
  EXPECT_TRUE(es256Verifies(key->publicPoint(), text(Bytes{6}), key->sign(Bytes{6})));
  auto made = keys->makeKey(deviceOnlyAccess());
  EXPECT_TRUE(es256Verifies(made->publicPoint(), text(Bytes{7}), made->sign(Bytes{7})));
}

INSTANTIATE_TEST_SUITE_P(Routes, TpmKeyServiceTest,
                         ::testing::Values(TpmRoute::bare, TpmRoute::resourceManager),
                         [](const auto& info) { return std::string(testing::routeName(info.param)); });

}  // namespace
}  // namespace qseal
