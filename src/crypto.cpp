#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <algorithm>

namespace qseal {

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest out{};
  // One-shot EVP_Digest cannot fail for SHA-256 short of memory exhaustion,
  // which aborts elsewhere first.
  // Fetched once: EVP_sha256() alone makes every digest look the algorithm
  // up in the provider again, which costs more than hashing a proof.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_Digest(bytes.data(), bytes.size(), out.data(), nullptr, fetched != nullptr ? fetched : EVP_sha256(), nullptr);
  return out;
}

bool randomBytes(std::span<std::uint8_t> out) {
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

Es256Verifier::Es256Verifier(std::span<const std::uint8_t, 65> point) {
  char group[] = "prime256v1";
  unsigned char bytes[65];
  std::copy(point.begin(), point.end(), bytes);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, bytes, sizeof bytes),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key_, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1)
    key_ = nullptr;
  EVP_PKEY_CTX_free(ctx);
}

Es256Verifier::~Es256Verifier() { EVP_PKEY_free(key_); }

bool Es256Verifier::verifies(const Digest& digest, std::span<const std::uint8_t, 64> signature) const {
  if (key_ == nullptr) return false;
  // The DER form OpenSSL checks: r and s as integers.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  const int size = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  bool ok = false;
  if (size > 0) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
    ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
         EVP_PKEY_verify(ctx, der, static_cast<std::size_t>(size), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
  }
  OPENSSL_free(der);
  return ok;
}

}  // namespace qseal
