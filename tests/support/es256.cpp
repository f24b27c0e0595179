/*
 * Verifies ES256 signatures and converts base64url with OpenSSL alone. A JWK check decodes the
 * coordinates and the signature, joins the coordinates into an uncompressed point and passes it to
 * the raw check, which builds a public key from it and turns the signature into DER. Malformed
 * input gives false or an empty vector and not an exception, so a caller can't tell it from a
 * signature that does not match.
 */
#include "support/es256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>
#include <system_error>

namespace qseal::testing {
namespace {

// The free function is a template argument, so the deleter holds no state and each alias below
// stays the size of a plain pointer.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;
using Bignum = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
struct OpenSslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using OpenSslBytes = std::unique_ptr<unsigned char, OpenSslFree>;

}  // namespace

std::vector<unsigned char> b64urlDecodeIndependently(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  // Restores the padding that base64url drops: the 43 characters of a 32-byte value need one "=",
  // giving 44, and a length that is a multiple of four needs none.
  const std::size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes: 44 characters give n = 33, and taking off pad =
  // 1 leaves the true 32. A negative n marks malformed text.
  if (n < 0 || static_cast<std::size_t>(n) < pad) return {};
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string b64urlEncodeIndependently(const unsigned char* bytes, std::size_t size) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text. For 32 bytes that
  // makes 45, of which 44 are kept and 43 remain once the "=" is stripped.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  // On empty text the search gives npos, and npos + 1 wraps to 0, so nothing is erased.
  out.erase(out.find_last_not_of('=') + 1);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

bool es256Verifies(std::span<const unsigned char> point65, std::string_view message,
                   std::span<const unsigned char> rawSig64) {
  // Fixes the sizes before the 32-byte halves are read below; 0x04 marks an uncompressed point.
  if (point65.size() != 65 || point65[0] != 0x04 || rawSig64.size() != 64) return false;

  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point65.data(), point65.size()) != 1)
    return false;
  const Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  const PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return false;
  const Pkey key(made);

  // Raw r||s to the DER form that OpenSSL verifies.
  EcdsaSig ecdsa(ECDSA_SIG_new());
  Bignum r(BN_bin2bn(rawSig64.data(), 32, nullptr));
  Bignum s(BN_bin2bn(rawSig64.data() + 32, 32, nullptr));
  // ECDSA_SIG_set0 takes over r and s only when it succeeds, so on failure the two smart pointers
  // still own and free them.
  if (!ecdsa || !r || !s || ECDSA_SIG_set0(ecdsa.get(), r.get(), s.get()) != 1) return false;
  r.release();  // owned by ecdsa from here on
  s.release();
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_ECDSA_SIG allocates the buffer itself, which is why it is released
  // with OPENSSL_free.
  const int derLength = i2d_ECDSA_SIG(ecdsa.get(), &der);
  if (derLength <= 0) return false;
  const OpenSslBytes derOwner(der);

  const MdCtx md(EVP_MD_CTX_new());
  return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(derLength),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool es256VerifiesJwk(const nlohmann::json& jwk, std::string_view message, const std::string& sigB64url) {
  if (!jwk.is_object()) return false;
  // A missing or non-string member becomes "", which fails the comparisons and length checks below
  // instead of throwing a JSON error.
  const auto text = [&](const char* name) -> std::string {
    const auto it = jwk.find(name);
    return it != jwk.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("kty") != "EC" || text("crv") != "P-256") return false;
  const auto x = b64urlDecodeIndependently(text("x"));
  const auto y = b64urlDecodeIndependently(text("y"));
  const auto sig = b64urlDecodeIndependently(sigB64url);
  // Each length is checked by itself: an x of 31 bytes with a y of 33 would still add up to a
  // 65-byte point.
  if (x.size() != 32 || y.size() != 32 || sig.size() != 64) return false;
  std::vector<unsigned char> point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  return es256Verifies(point, message, sig);
}

// Only std::system_error is turned into a number, whatever its category; another exception passes
// through to the caller.
int errnoOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

}  // namespace qseal::testing
