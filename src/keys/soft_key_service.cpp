/*
 * Makes, wraps, restores and uses P-256 keys in process memory. makeKey generates a pair, packs
 * scalar and point into one block and seals it under the service's secret; restore opens such a
 * block and rebuilds the pair. Service and keys share one State, so a key still signs after its
 * service is gone and obeys the same presence switch. The four counted operations count themselves
 * before anything else, so a planned failure strikes before any work is done.
 */
#include "keys/soft_key_service.h"

#include "keys/soft_attestor.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace qseal {
namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'S', 'S', 'K'};
constexpr std::size_t kNonce = 12, kTag = 16, kSecret = 32 + 65;
// The layout is magic, nonce, ciphertext, tag: 4 + 12 + 97 + 16 = 129 bytes. wrap and unwrap both
// step through it with the same offsets, so a change here must reach both.
constexpr std::size_t kWrapped = sizeof kMagic + kNonce + kSecret + kTag;

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CipherFree { void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); } };
struct MdFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
struct BnFree { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
struct SigFree { void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void fail(const char* what) { throw KeyServiceError(what); }

// Private scalar then public point: what the wrap protects.
std::array<std::uint8_t, kSecret> exportKey(EVP_PKEY* pkey) {
  std::array<std::uint8_t, kSecret> out{};
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) fail("private key");
  std::unique_ptr<BIGNUM, BnFree> priv(raw);
  // Padding to 32 bytes keeps the point at offset 32 even when the scalar has leading zero bytes.
  if (BN_bn2binpad(priv.get(), out.data(), 32) != 32) fail("private key size");
  std::size_t len = 0;
  // Exactly 65 bytes means the uncompressed form; a compressed point would be 33 bytes and is
  // refused.
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, out.data() + 32, 65, &len) != 1 || len != 65)
    fail("public key");
  return out;
}

// Reads 97 bytes from secret, in the order exportKey wrote them. Returns null instead of throwing,
// which restore passes on as bytes that give no key.
Pkey importKey(const std::uint8_t* secret) {
  std::unique_ptr<BIGNUM, BnFree> priv(BN_bin2bn(secret, 32, nullptr));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, secret + 32, 65);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* raw = nullptr;
  bool ok = params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_KEYPAIR, params) == 1;
  // The new key holds its own copy of the parameters, so both objects are released here whether or
  // not the import worked.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok) return nullptr;
  return Pkey(raw);
}

// One key pair with the wrapped bytes it was made with or restored from. wrapped() returns those
// same bytes each time and never seals anew, so they stay stable over the life of the key.
class SoftKey final : public SigningKey {
 public:
  SoftKey(Pkey pkey, Bytes wrapped, std::shared_ptr<SoftKeyService::State> state)
      : pkey_(std::move(pkey)), wrapped_(std::move(wrapped)), state_(std::move(state)) {}

  Bytes wrapped() const override { return wrapped_; }

  PublicPoint publicPoint() const override {
    PublicPoint out{};
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pkey_.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) != 1 ||
        len != out.size())
      fail("public key");
    return out;
  }

  RawSignature sign(std::span<const std::uint8_t> message) override {
    // count runs first, so a call is counted even when the store is absent. The busy flag is not
    // looked at: it changes only what availability() answers.
    if (state_->count(SoftKeyService::Op::sign) || !state_->present) fail("sign");
    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    // A P-256 signature in DER takes at most 72 bytes: two integers of up to 33 bytes with 2 bytes
    // of header each, and 2 more for the sequence. derLen goes in as the room available and comes
    // back as the length used.
    std::uint8_t der[80];
    std::size_t derLen = sizeof der;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey_.get()) != 1 ||
        EVP_DigestSign(md.get(), der, &derLen, message.data(), message.size()) != 1)
      fail("sign");
    const std::uint8_t* p = der;
    std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
    if (!sig) fail("signature form");
    RawSignature out{};
    // DER integers vary in length, dropping leading zeros or adding a sign byte. Padding each to
    // 32 bytes gives the fixed r and s halves of RawSignature.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
      fail("signature form");
    return out;
  }

 private:
  Pkey pkey_;
  Bytes wrapped_;
  std::shared_ptr<SoftKeyService::State> state_;
};

// AES-256-GCM under the service's secret, the magic as associated data.
Bytes wrap(const std::array<std::uint8_t, 32>& secret, const std::array<std::uint8_t, kSecret>& plain) {
  Bytes out(kWrapped);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  std::uint8_t* nonce = out.data() + sizeof kMagic;
  std::uint8_t* body = nonce + kNonce;
  std::uint8_t* tag = body + kSecret;
  // A fresh nonce for each wrap is essential: GCM loses its protection if a nonce repeats under
  // one key, and the secret is the same for every key of the service.
  if (RAND_bytes(nonce, kNonce) != 1) fail("random");
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, secret.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, kMagic, sizeof kMagic) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), kSecret) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag) != 1)
    fail("wrap");
  return out;
}

// True only if the tag verifies. plain is written before that is known, so a caller must not use
// it after false.
bool unwrap(const std::array<std::uint8_t, 32>& secret, std::span<const std::uint8_t> in,
            std::array<std::uint8_t, kSecret>& plain) {
  // The exact length is checked first, since the offsets below and the memcmp read without further
  // checks.
  if (in.size() != kWrapped || std::memcmp(in.data(), kMagic, sizeof kMagic) != 0) return false;
  const std::uint8_t* nonce = in.data() + sizeof kMagic;
  const std::uint8_t* body = nonce + kNonce;
  const std::uint8_t* tag = body + kSecret;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, secret.data(), nonce) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &len, kMagic, sizeof kMagic) == 1 &&
         EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, kSecret) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, const_cast<std::uint8_t*>(tag)) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) == 1;
}

}  // namespace

// failCall stores an absolute call number: after 3 calls, failCall(op, 2) stores 5, so the fourth
// call passes and the fifth fails. The entry is then erased, so each request causes one failure.
bool SoftKeyService::State::count(Op op) {
  int n = ++calls[op];
  auto it = failAt.find(op);
  if (it == failAt.end() || it->second != n) return false;
  failAt.erase(it);
  return true;
}

SoftKeyService::SoftKeyService() : state_(std::make_shared<State>()) {
  if (RAND_bytes(state_->secret.data(), static_cast<int>(state_->secret.size())) != 1)
    throw std::runtime_error("random source failed");
}

SoftKeyService::SoftKeyService(const std::array<std::uint8_t, 32>& secret) : state_(std::make_shared<State>()) {
  state_->secret = secret;
}

// The attestor gets the secret but builds services with their own State, so certifying neither
// adds to the counters here nor sees setPresent. Calling this again replaces the attestor, and a
// pointer taken earlier from attestor() must no longer be used.
void SoftKeyService::enableAttestation() { attestor_ = std::make_shared<SoftAttestor>(state_->secret); }

int SoftKeyService::calls(Op op) const {
  // Looked up with find, because operator[] would insert an entry and cannot be used on a const
  // map.
  auto it = state_->calls.find(op);
  return it == state_->calls.end() ? 0 : it->second;
}

Availability SoftKeyService::availability() {
  // Absence and a planned failure win over busy, so a store that is both absent and busy answers
  // none.
  if (state_->count(Op::available) || !state_->present) return Availability::none;
  return state_->busy ? Availability::busy : Availability::ready;
}

std::unique_ptr<SigningKey> SoftKeyService::makeKey(const AccessControl& access) {
  if (state_->count(Op::makeKey) || !state_->present) fail("make key");
  // Checked before a key is generated, so conditions this service cannot honour leave no key
  // behind. The call has been counted by then.
  if (!access.thisDeviceOnly || access.userPresence) fail("access control not supported");
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) fail("make key");
  Bytes wrapped = wrap(state_->secret, exportKey(pkey.get()));
  return std::make_unique<SoftKey>(std::move(pkey), std::move(wrapped), state_);
}

std::unique_ptr<SigningKey> SoftKeyService::restore(std::span<const std::uint8_t> wrapped) {
  // Failures of the store throw, while bytes that do not open return null below. Callers rely on
  // the difference, since null tells them the bytes are useless for good.
  if (state_->count(Op::restore) || !state_->present) fail("restore");
  std::array<std::uint8_t, kSecret> plain{};
  if (!unwrap(state_->secret, wrapped, plain)) return nullptr;
  Pkey pkey = importKey(plain.data());
  // The scalar now lives in the EVP_PKEY, so the plain copy on the stack is wiped before either
  // return below.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!pkey) return nullptr;
  return std::make_unique<SoftKey>(std::move(pkey), Bytes(wrapped.begin(), wrapped.end()), state_);
}

}  // namespace qseal
