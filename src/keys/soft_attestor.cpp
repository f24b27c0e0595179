/*
 * Plays the TPM's part in attestation with OpenSSL alone. One secret feeds it all: the constructor
 * builds a Shared state holding a service for the subjects, a second one for attestation keys and
 * the endorsement key pair, and attestation keys hold that state by shared pointer, so they
 * outlive the attestor. Certifying restores the subject under the secret, fills in a TPMS_ATTEST
 * and signs its marshalled bytes. Activating runs ECDH with the endorsement key to get a seed,
 * from which come the keys that check and decrypt the credential. A bad credential throws
 * CredentialRefused, a failing OpenSSL step KeyServiceError.
 */
#include "keys/soft_attestor.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <tss2/tss2_mu.h>

#include <cstring>
#include <string>

#include "crypto.h"
#include "keys/tpm_ek.h"
#include "keys/tpm_marshal.h"
#include "keys/tpm_templates.h"

namespace qseal {
namespace {

// BN_clear_free wipes the number before freeing it, which matters because the endorsement scalar
// and the ECDH result are held this way.
struct BnFree { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
struct GroupFree { void operator()(EC_GROUP* g) const { EC_GROUP_free(g); } };
struct PointFree { void operator()(EC_POINT* p) const { EC_POINT_free(p); } };
struct CipherFree { void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); } };
struct BnCtxFree { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

[[noreturn]] void fail(const char* what) { throw KeyServiceError(what); }

// SHA-256 of a label and the secret: a secret of its own for each use.
std::array<std::uint8_t, 32> derived(const char* label, const std::array<std::uint8_t, 32>& secret) {
  // The label goes in without its terminating zero, directly before the 32 secret bytes. Changing
  // a label changes the key derived from it, so attestation keys wrapped earlier would no longer
  // restore.
  Bytes input(label, label + std::strlen(label));
  input.insert(input.end(), secret.begin(), secret.end());
  const Digest d = sha256(input);
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

// Most significant byte first, the order in which the KDF inputs below take their counters and
// lengths.
void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// KDFa of TPM 2.0 Part 1 (SP 800-108 counter mode, HMAC-SHA-256).
Bytes kdfa(const Bytes& key, const char* label, const Bytes& contextU, std::uint32_t bits) {
  Bytes out;
  // Each round adds 32 bytes, so both 256 and 128 bits take a single round, and the 128-bit result
  // is cut to 16 bytes after the loop. The counter starts at 1, and bits must be a multiple of 8.
  for (std::uint32_t i = 1; out.size() * 8 < bits; ++i) {
    Bytes input;
    put32(input, i);
    // The + 1 keeps the label's terminating zero, which is part of the KDFa input. There is no
    // second context argument: it is empty in both uses here, so it would add no bytes.
    input.insert(input.end(), label, label + std::strlen(label) + 1);
    input.insert(input.end(), contextU.begin(), contextU.end());
    put32(input, bits);
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), input.data(), input.size(), mac, &len) ==
        nullptr)
      fail("hmac");
    out.insert(out.end(), mac, mac + len);
  }
  out.resize(bits / 8);
  return out;
}

Bytes bytesOf2b(const std::uint8_t* buffer, UINT16 size) { return Bytes(buffer, buffer + size); }

// Takes the template by value and returns the filled copy. Byte 0 of the point is the 0x04 prefix,
// so X is bytes 1 to 32 and Y is bytes 33 to 64.
TPM2B_PUBLIC withPoint(TPM2B_PUBLIC area, const PublicPoint& point) {
  TPMS_ECC_POINT& u = area.publicArea.unique.ecc;
  u.x.size = u.y.size = 32;
  std::memcpy(u.x.buffer, point.data() + 1, 32);
  std::memcpy(u.y.buffer, point.data() + 33, 32);
  return area;
}

}  // namespace

// The state behind one attestor and its keys. The subjects service is built from the secret and
// has a State of its own, so presence switches and call counters of another service on the same
// secret do not reach it.
struct SoftAttestor::Shared {
  explicit Shared(const std::array<std::uint8_t, 32>& secret)
      : subjects(secret), keys(derived("quorvel soft attestation key\n", secret)),
        group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)) {
    // The private scalar is this digest reduced modulo the curve order, so the same secret gives
    // the same endorsement key in every process. Zero is refused because it has no valid public
    // point.
    const std::array<std::uint8_t, 32> seed = derived("quorvel soft endorsement key\n", secret);
    Bn order(BN_new()), raw(BN_bin2bn(seed.data(), 32, nullptr));
    ek.reset(BN_new());
    Point q(EC_POINT_new(group.get()));
    Bn x(BN_new()), y(BN_new());
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!group || !order || !raw || !ek || !q || !x || !y || !ctx ||
        EC_GROUP_get_order(group.get(), order.get(), ctx.get()) != 1 ||
        BN_nnmod(ek.get(), raw.get(), order.get(), ctx.get()) != 1 || BN_is_zero(ek.get()) ||
        EC_POINT_mul(group.get(), q.get(), ek.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_get_affine_coordinates(group.get(), q.get(), x.get(), y.get(), nullptr) != 1)
      fail("endorsement key");
    const EkSlot* low = nullptr;
    for (const EkSlot& slot : ekSlots())
      if (slot.ecc && slot.lowRange) low = &slot;
    ekPublic = ekTemplate(*low);
    TPMS_ECC_POINT& u = ekPublic.publicArea.unique.ecc;
    // The coordinates are left-padded to a fixed 32 bytes. Without the padding a coordinate with a
    // leading zero byte would come out shorter and shift the value.
    u.x.size = u.y.size = 32;
    if (BN_bn2binpad(x.get(), u.x.buffer, 32) != 32 || BN_bn2binpad(y.get(), u.y.buffer, 32) != 32)
      fail("endorsement key");
  }

  // The secret of a credential made for the AK of `akName`; throws
  // CredentialRefused for one that was not.
  Bytes activate(const Bytes& akName, const Bytes& credentialBlob, const Bytes& encryptedSecret) const {
    const auto blob = unmarshalExactly<TPM2B_ID_OBJECT, Tss2_MU_TPM2B_ID_OBJECT_Unmarshal,
                                       Tss2_MU_TPM2B_ID_OBJECT_Marshal>(credentialBlob);
    const auto secret = unmarshalExactly<TPM2B_ENCRYPTED_SECRET, Tss2_MU_TPM2B_ENCRYPTED_SECRET_Unmarshal,
                                         Tss2_MU_TPM2B_ENCRYPTED_SECRET_Marshal>(encryptedSecret);
    if (!blob || !secret) throw CredentialRefused("credential form");
    TPMS_ECC_POINT ephemeral{};
    std::size_t used = 0;
    // The encrypted secret is itself a marshalled point, the sender's ephemeral public key.
    // Comparing used with the size refuses bytes left over after it.
    if (Tss2_MU_TPMS_ECC_POINT_Unmarshal(secret->secret, secret->size, &used, &ephemeral) != TSS2_RC_SUCCESS ||
        used != secret->size)
      throw CredentialRefused("credential form");
    // The seed: KDFe over the x coordinate of the shared point, as an ECC
    // endorsement key's TPM derives it.
    Bn ex(BN_bin2bn(ephemeral.x.buffer, ephemeral.x.size, nullptr));
    Bn ey(BN_bin2bn(ephemeral.y.buffer, ephemeral.y.size, nullptr));
    Point qe(EC_POINT_new(group.get())), shared(EC_POINT_new(group.get()));
    Bn zx(BN_new());
    // Setting the coordinates fails for a point that is not on the curve, so the private scalar is
    // multiplied only with points of P-256. These failures come from the caller's input and
    // therefore count as a refused credential.
    if (!ex || !ey || !qe || !shared || !zx ||
        EC_POINT_set_affine_coordinates(group.get(), qe.get(), ex.get(), ey.get(), nullptr) != 1 ||
        EC_POINT_mul(group.get(), shared.get(), nullptr, qe.get(), ek.get(), nullptr) != 1 ||
        EC_POINT_get_affine_coordinates(group.get(), shared.get(), zx.get(), nullptr, nullptr) != 1)
      throw CredentialRefused("credential point");
    Bytes kdfe;
    // One hash round with counter 1 is enough, as the seed is 32 bytes. The order is fixed:
    // counter, shared x, label, ephemeral x, own x. Any other order gives another seed, and the
    // integrity check below fails.
    put32(kdfe, 1);
    std::uint8_t z[32];
    if (BN_bn2binpad(zx.get(), z, 32) != 32) fail("shared point");
    kdfe.insert(kdfe.end(), z, z + 32);
    const char use[] = "IDENTITY";
    // sizeof counts the terminating zero, so 9 bytes go in for the 8 letters.
    kdfe.insert(kdfe.end(), use, use + sizeof use);
    const TPMS_ECC_POINT& own = ekPublic.publicArea.unique.ecc;
    kdfe.insert(kdfe.end(), ephemeral.x.buffer, ephemeral.x.buffer + ephemeral.x.size);
    kdfe.insert(kdfe.end(), own.x.buffer, own.x.buffer + own.x.size);
    const Digest seedDigest = sha256(kdfe);
    const Bytes seed(seedDigest.begin(), seedDigest.end());
    // The blob: the outer HMAC (a TPM2B) and then the encrypted identity.
    const Bytes body = bytesOf2b(blob->credential, blob->size);
    if (body.size() < 2) throw CredentialRefused("credential form");
    // The length is big-endian: 0x00 0x20 means a 32-byte HMAC, so the encrypted identity starts
    // at byte 34. The size checks around this line keep the reads and the iterators below inside
    // the body.
    const std::size_t macSize = std::size_t{body[0]} << 8 | body[1];
    if (body.size() < 2 + macSize) throw CredentialRefused("credential form");
    const Bytes mac(body.begin() + 2, body.begin() + 2 + static_cast<long>(macSize));
    const Bytes identity(body.begin() + 2 + static_cast<long>(macSize), body.end());
    const Bytes hmacKey = kdfa(seed, "INTEGRITY", {}, 256);
    Bytes macInput = identity;
    // The HMAC covers the encrypted identity and then the attestation key's name. A credential
    // made for another key was computed over another name and fails here, before anything is
    // decrypted.
    macInput.insert(macInput.end(), akName.begin(), akName.end());
    std::uint8_t want[EVP_MAX_MD_SIZE];
    unsigned int wantLen = 0;
    if (HMAC(EVP_sha256(), hmacKey.data(), static_cast<int>(hmacKey.size()), macInput.data(), macInput.size(), want,
             &wantLen) == nullptr)
      fail("hmac");
    // The lengths are compared first so that CRYPTO_memcmp reads no further than either buffer.
    // Its running time does not depend on where the bytes differ.
    if (wantLen != mac.size() || CRYPTO_memcmp(want, mac.data(), wantLen) != 0)
      throw CredentialRefused("credential integrity");
    // The name goes into this key as well, as the KDF context; 128 bits fit the AES-128 cipher
    // below.
    const Bytes symKey = kdfa(seed, "STORAGE", akName, 128);
    Bytes plain(identity.size() + 16);
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    const std::uint8_t iv[16] = {};
    int len = 0, last = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, symKey.data(), iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, identity.data(), static_cast<int>(identity.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &last) != 1)
      fail("decrypt");
    plain.resize(static_cast<std::size_t>(len + last));
    // The plaintext carries its own two-byte length, which must match exactly: 34 bytes starting
    // 0x00 0x20 pass, because 34 - 2 is 32. An empty identity decrypts to nothing and is refused
    // by the first test.
    if (plain.size() < 2 || (std::size_t{plain[0]} << 8 | plain[1]) != plain.size() - 2)
      throw CredentialRefused("credential form");
    return Bytes(plain.begin() + 2, plain.end());
  }

  // The service whose keys are certified, and the attestation keys under a
  // secret of their own: one service's bytes never restore in the other.
  SoftKeyService subjects;
  SoftKeyService keys;
  std::unique_ptr<EC_GROUP, GroupFree> group;
  Bn ek;
  TPM2B_PUBLIC ekPublic{};
};

namespace {

class SoftAttestationKey final : public AttestationKey {
 public:
  SoftAttestationKey(std::shared_ptr<SoftAttestor::Shared> shared, std::unique_ptr<SigningKey> key)
      : shared_(std::move(shared)), key_(std::move(key)), public_(withPoint(attestationKeyTemplate(), key_->publicPoint())) {}

  Bytes wrapped() const override { return key_->wrapped(); }
  Bytes publicArea() const override { return marshalPublic(public_); }

  Certification certify(SigningKey& subject, std::span<const std::uint8_t> qualifier) override {
    // A key of the service this attestor belongs to restores there, as the
    // very key it is.
    const Bytes subjectWrapped = subject.wrapped();
    // Restoring proves that the subject was wrapped under this secret. An attestation key offered
    // as subject gives null here, since its service uses a derived secret. Comparing the points
    // then refuses an object whose wrapped bytes belong to a different key.
    const std::unique_ptr<SigningKey> own = shared_->subjects.restore(subjectWrapped);
    if (!own || own->publicPoint() != subject.publicPoint()) fail("not a key of this service");
    // Zeroed first, so the clock, reset counters and firmware version that are not set below go
    // out as zero.
    TPMS_ATTEST statement{};
    if (qualifier.size() > sizeof statement.extraData.buffer) fail("qualifier too long");
    const TPM2B_PUBLIC area = withPoint(keyTemplate(), subject.publicPoint());
    // The subject's name is computed from the same area that goes out as out.publicArea. The two
    // must stay together, or a checker could not match the signed name to the key it was given.
    const Bytes name = nameOf(area.publicArea), signer = nameOf(public_.publicArea);
    statement.magic = TPM2_GENERATED_VALUE;
    statement.type = TPM2_ST_ATTEST_CERTIFY;
    statement.qualifiedSigner.size = static_cast<UINT16>(signer.size());
    std::memcpy(statement.qualifiedSigner.name, signer.data(), signer.size());
    statement.extraData.size = static_cast<UINT16>(qualifier.size());
    std::memcpy(statement.extraData.buffer, qualifier.data(), qualifier.size());
    statement.clockInfo.safe = TPM2_YES;
    TPM2B_NAME& certified = statement.attested.certify.name;
    certified.size = static_cast<UINT16>(name.size());
    std::memcpy(certified.name, name.data(), name.size());
    statement.attested.certify.qualifiedName = certified;
    Certification out;
    out.publicArea = marshalPublic(area);
    out.attest = marshal<TPMS_ATTEST, Tss2_MU_TPMS_ATTEST_Marshal>(statement);
    // Signs exactly the bytes returned in out.attest, so nothing may alter them afterwards.
    out.sig = key_->sign(out.attest);
    return out;
  }

  Bytes activate(EkKind kind, const Bytes& credentialBlob, const Bytes& encryptedSecret) override {
    if (kind == EkKind::rsa) throw NoEndorsement("no RSA endorsement key");
    // Passes this key's own name, which is what ties the credential to it.
    return shared_->activate(nameOf(public_.publicArea), credentialBlob, encryptedSecret);
  }

 private:
  std::shared_ptr<SoftAttestor::Shared> shared_;
  std::unique_ptr<SigningKey> key_;
  // Must stay declared after key_: members are initialized in declaration order, and this one
  // reads the public point through key_.
  TPM2B_PUBLIC public_;
};

}  // namespace

SoftAttestor::SoftAttestor(const std::array<std::uint8_t, 32>& secret) : shared_(std::make_shared<Shared>(secret)) {}

std::unique_ptr<AttestationKey> SoftAttestor::makeAttestationKey() {
  // Made in the attestation service, not the subjects' one; a failure there passes through as
  // KeyServiceError.
  return std::make_unique<SoftAttestationKey>(shared_, shared_->keys.makeKey(deviceOnlyAccess()));
}

std::unique_ptr<AttestationKey> SoftAttestor::restoreAttestationKey(std::span<const std::uint8_t> wrapped) {
  std::unique_ptr<SigningKey> key = shared_->keys.restore(wrapped);
  // Null means the bytes are not an attestation key under this secret. Passing it on keeps that
  // answer apart from a service failure, which throws.
  if (!key) return nullptr;
  return std::make_unique<SoftAttestationKey>(shared_, std::move(key));
}

Endorsement SoftAttestor::endorsement(EkKind kind) {
  if (kind == EkKind::rsa) throw NoEndorsement("no RSA endorsement key");
  Endorsement out;
  out.publicArea = marshalPublic(shared_->ekPublic);
  out.manufacturer = "SOFT";
  return out;
}

}  // namespace qseal
