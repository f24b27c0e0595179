/*
 * Parses TPM 2.0 public areas and checks, for the tests, attestations and endorsement-key
 * certificates built on them. Raw bytes go through a bounds-checked cursor into a PublicArea, from
 * which the TPM name and the uncompressed EC point are derived. The certification check combines
 * these: the point verifies the signature, and the name ties the attested key to the public area
 * sent with it. The certificate check is separate, comparing a certificate's public key with an
 * already parsed area. Malformed TPM bytes give an empty optional or a fault text.
 */
#include "support/attest_check.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "support/es256.h"

namespace qseal::testing {
namespace {

// Big-endian cursor whose failure is sticky: once a read runs past the end, ok_ stays false and
// further bytes read as zero. Callers can therefore read a whole structure and test done() once at
// the end.
class Reader {
 public:
  explicit Reader(const Blob& b, std::size_t from = 0) : b_(b), at_(from) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && at_ == b_.size(); }
  std::uint64_t be(int bytes) {
    std::uint64_t v = 0;
    // Up to eight bytes fit the result, so 0x00 0x23 gives 0x0023; with more, the earliest bytes
    // are shifted out and the call only serves to skip.
    for (int i = 0; i < bytes; ++i) v = (v << 8) | byte();
    return v;
  }
  // Reads a two-byte length, then that many bytes. A length of 5 with two bytes left yields those
  // two plus one zero, with ok() false, so the result counts only once the reader has been
  // checked.
  Blob sized() {
    const std::size_t n = be(2);
    Blob out;
    for (std::size_t i = 0; i < n && ok_; ++i) out.push_back(byte());
    return out;
  }

 private:
  unsigned char byte() {
    if (at_ >= b_.size()) {
      ok_ = false;
      return 0;
    }
    return b_[at_++];
  }
  // Held by reference: the blob must outlive the reader.
  const Blob& b_;
  std::size_t at_;
  bool ok_ = true;
};

constexpr std::uint16_t kEcc = 0x0023, kRsa = 0x0001, kNull = 0x0010, kSha256 = 0x000B, kSha384 = 0x000C;

Blob digest(const EVP_MD* md, const Blob& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return Blob(out, out + n);
}

// Left-pads with zeros, so a 31-byte coordinate gains one leading zero; longer input is returned
// unchanged, not cut.
Blob padded(const Blob& v, std::size_t size) {
  if (v.size() >= size) return v;
  Blob out(size - v.size(), 0);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

}  // namespace

std::optional<PublicArea> parsePublicArea(const Blob& tpm2b) {
  Reader r(tpm2b);
  const std::size_t size = r.be(2);
  // The prefix must cover the rest exactly: a prefix of 35 requires 37 bytes in total.
  if (!r.ok() || size + 2 != tpm2b.size()) return std::nullopt;
  PublicArea p;
  // The area is kept without its size prefix because nameOf hashes exactly these bytes.
  p.area.assign(tpm2b.begin() + 2, tpm2b.end());
  p.type = static_cast<std::uint16_t>(r.be(2));
  p.nameAlg = static_cast<std::uint16_t>(r.be(2));
  p.attributes = static_cast<std::uint32_t>(r.be(4));
  p.authPolicy = r.sized();
  const std::uint16_t sym = static_cast<std::uint16_t>(r.be(2));
  // A null algorithm has no detail fields after it, so reading them regardless would shift every
  // later field. The scheme and kdf below follow the same rule.
  if (sym != kNull) r.be(4);  // key bits, mode
  const std::uint16_t scheme = static_cast<std::uint16_t>(r.be(2));
  if (scheme != kNull) r.be(2);
  if (p.type == kEcc) {
    p.curve = static_cast<std::uint16_t>(r.be(2));
    const std::uint16_t kdf = static_cast<std::uint16_t>(r.be(2));
    if (kdf != kNull) r.be(2);
    p.x = r.sized();
    p.y = r.sized();
  } else if (p.type == kRsa) {
    p.rsaBits = static_cast<std::uint16_t>(r.be(2));
    r.be(4);  // exponent
    p.modulus = r.sized();
  } else {
    return std::nullopt;
  }
  // Catches both a short read anywhere above and leftover bytes.
  if (!r.done()) return std::nullopt;
  return p;
}

// The name is the two-byte algorithm id followed by the digest of the area: 34 bytes for SHA-256,
// starting 00 0B. Algorithms other than SHA-256 and SHA-384 give an empty blob.
Blob nameOf(const PublicArea& p) {
  const EVP_MD* md = p.nameAlg == kSha256 ? EVP_sha256() : p.nameAlg == kSha384 ? EVP_sha384() : nullptr;
  if (md == nullptr) return {};
  Blob name{static_cast<unsigned char>(p.nameAlg >> 8), static_cast<unsigned char>(p.nameAlg)};
  const Blob d = digest(md, p.area);
  name.insert(name.end(), d.begin(), d.end());
  return name;
}

Blob pointOf(const PublicArea& p) {
  Blob out{0x04};
  const Blob x = padded(p.x, 32), y = padded(p.y, 32);
  out.insert(out.end(), x.begin(), x.end());
  out.insert(out.end(), y.begin(), y.end());
  return out;
}

Blob qualifierOf(const std::string& site, const std::string& nonce) {
  const std::string statement = "quorvel-attest-v1\n" + site + "\n" + nonce;
  return digest(EVP_sha256(), Blob(statement.begin(), statement.end()));
}

// Coordinates are used at their decoded length, without the padding pointOf applies; a missing
// member throws.
Blob pointOfJwk(const nlohmann::json& jwk) {
  Blob out{0x04};
  for (const char* c : {"x", "y"}) {
    const Blob v = b64urlDecodeIndependently(jwk.at(c).get<std::string>());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// Returns an empty string when everything holds, otherwise the label of the first check that
// failed. Missing JSON members throw instead.
std::string certificationFault(const nlohmann::json& certified, const Blob& ak, const Blob& qualifier) {
  const auto akArea = parsePublicArea(ak);
  if (!akArea) return "AK public area malformed";
  if (akArea->attributes != 0x00050472 || !akArea->authPolicy.empty() || akArea->curve != 0x0003)
    return "AK is not the restricted key template";
  const Blob pub = b64urlDecodeIndependently(certified.at("public").get<std::string>());
  const Blob attest = b64urlDecodeIndependently(certified.at("attest").get<std::string>());
  const Blob sig = b64urlDecodeIndependently(certified.at("sig").get<std::string>());
  const std::string message(attest.begin(), attest.end());
  if (!es256Verifies(pointOf(*akArea), message, sig)) return "signature";
  Reader r(attest);
  if (r.be(4) != 0xff544347) return "magic";
  if (r.be(2) != 0x8017) return "type";
  r.sized();  // qualifiedSigner
  if (r.sized() != qualifier) return "extraData";
  // Skips 25 bytes in one call; the value overflows and is dropped, only the position matters.
  r.be(8 + 4 + 4 + 1 + 8);  // clock, resetCount, restartCount, safe, firmwareVersion
  const Blob name = r.sized();
  r.sized();  // qualifiedName
  if (!r.done()) return "attest malformed";
  const auto subject = parsePublicArea(pub);
  if (!subject) return "public malformed";
  // The signature covers only the attest bytes; this comparison extends it to the public area,
  // since changing any byte of the area changes its name.
  if (name != nameOf(*subject)) return "name";
  if (subject->attributes != 0x00040472 || !subject->authPolicy.empty() || subject->curve != 0x0003)
    return "subject is not the host's key template";
  return "";
}

bool certificateNamesEk(const Blob& der, const std::string& rootPem, const std::string& issuerPem,
                        const PublicArea& ek) {
  // d2i_X509 advances this pointer past what it parsed, which lets the next check refuse trailing
  // bytes.
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert || p != der.data() + der.size()) return false;
  auto readPem = [](const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    return std::unique_ptr<X509, decltype(&X509_free)>(x, X509_free);
  };
  auto root = readPem(rootPem), issuer = readPem(issuerPem);
  if (!root || !issuer) return false;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), root.get());
  // The stack does not own its certificates, so it is freed with sk_X509_free alone; issuer keeps
  // ownership and must outlive the verification.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(sk_X509_new_null(),
                                                                   [](STACK_OF(X509)* s) { sk_X509_free(s); });
  sk_X509_push(chain.get(), issuer.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), chain.get());
  // EK certificates mark their SAN critical and carry TPM-specific
  // extensions; the chain's signatures are what count here.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(ctx.get()) != 1) {
    const int error = X509_STORE_CTX_get_error(ctx.get());
    if (error != X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION) return false;
    // Signatures are checked before extensions: verify the two links by hand.
    if (X509_verify(cert.get(), X509_get0_pubkey(issuer.get())) != 1 ||
        X509_verify(issuer.get(), X509_get0_pubkey(root.get())) != 1)
      return false;
  }
  // Borrowed from cert, so it must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  auto big = [&](const char* name) {
    BIGNUM* raw = nullptr;
    EVP_PKEY_get_bn_param(key, name, &raw);
    // BN_num_bytes counts no leading zeros, and a parameter the key lacks leaves raw null and the
    // result empty.
    Blob out(raw ? BN_num_bytes(raw) : 0);
    if (raw) BN_bn2bin(raw, out.data());
    BN_free(raw);
    return out;
  };
  // The TPM side may carry leading zeros that the BIGNUM side has lost, so both are stripped
  // before comparing: 00 1F equals 1F.
  auto strip = [](Blob v) {
    while (!v.empty() && v.front() == 0) v.erase(v.begin());
    return v;
  };
  if (ek.type == kEcc) return strip(big(OSSL_PKEY_PARAM_EC_PUB_X)) == strip(ek.x) &&
                              strip(big(OSSL_PKEY_PARAM_EC_PUB_Y)) == strip(ek.y);
  return strip(big(OSSL_PKEY_PARAM_RSA_N)) == strip(ek.modulus);
}

}  // namespace qseal::testing
