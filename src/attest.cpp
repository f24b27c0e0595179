#include "attest.h"

#include "bytes.h"
#include "codec.h"

namespace qseal {
namespace {

using Json = nlohmann::json;

// TPM2B_ID_OBJECT: an HMAC of up to SHA-512 and the encrypted seed's
// identity, each under 66 bytes with its own size. TPM2B_ENCRYPTED_SECRET:
// an RSA 4096 block at most.
constexpr std::size_t kMostCredentialBlob = 2 + 66 + 66;
constexpr std::size_t kMostEncryptedSecret = 2 + 512;

// "ek" absent: the preferred kind; anything but "ecc" or "rsa" names no
// endorsement key there could be.
EkKind ekKind(const Json& request) {
  auto it = request.find("ek");
  if (it == request.end()) return EkKind::preferred;
  if (it->is_string()) {
    const std::string& kind = it->get_ref<const std::string&>();
    if (kind == "ecc") return EkKind::ecc;
    if (kind == "rsa") return EkKind::rsa;
  }
  // Reached by an unknown name and by a member that is not a string alike.
  throw SealError::noEndorsement;
}

// Absent, not a string, badly encoded or wrongly sized all give nullopt, so activate can answer
// them with a single code.
std::optional<Bytes> credentialMember(const Json& request, const char* name, std::size_t most) {
  auto it = request.find(name);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return oneTpm2b(it->get_ref<const std::string&>(), most);
}

// The TPM answers for the store; its refusals become the operations' codes.
template <typename F>
auto translated(F&& f) {
  // Only these two exceptions are turned into codes; anything else, such as KeyServiceError,
  // passes through unchanged.
  try {
    return f();
  } catch (const NoEndorsement&) {
    throw SealError::noEndorsement;
  } catch (const CredentialRefused&) {
    throw SealError::badCredential;
  }
}

Json certified(const Certification& c) {
  return Json{{"public", Codec::toB64url(c.publicArea)}, {"attest", Codec::toB64url(c.attest)},
              {"sig", Codec::toB64url(c.sig)}};
}

}  // namespace

bool isNonce(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 128) return false;
  for (char c : nonce)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// The nonce comes last and, once isNonce has passed it, holds no newline, so the last newline
// marks where the site ends and two different pairs cannot give the same statement.
Digest attestQualifier(std::string_view site, std::string_view nonce) {
  std::string statement = "quorvel-attest-v1\n";
  statement += site;
  statement += '\n';
  statement += nonce;
  return sha256(bytesOf(statement));
}

std::optional<Bytes> oneTpm2b(std::string_view text, std::size_t most) {
  std::optional<Bytes> bytes = Codec::fromB64url(text);
  if (!bytes || bytes->size() < 3 || bytes->size() > most) return std::nullopt;
  // The size prefix is big-endian and does not count itself: 00 03 AA BB CC is 5 bytes and says 3,
  // which fits. Trailing or missing bytes break the equality, and 00 00 already fails the minimum
  // of 3.
  const std::size_t size = (std::size_t{(*bytes)[0]} << 8) | (*bytes)[1];
  if (size != bytes->size() - 2) return std::nullopt;
  return bytes;
}

Json enroll(SealStore& store, const std::string& site, const Json& request) {
  const EkKind kind = ekKind(request);
  store.requireReady();
  std::unique_ptr<AttestationKey> ak = store.attestationKey(site, true);
  const Endorsement ek = translated([&] { return store.attestor().endorsement(kind); });
  Json endorsement = Json{{"public", Codec::toB64url(ek.publicArea)}, {"manufacturer", ek.manufacturer}};
  if (ek.certificate) endorsement["cert"] = Codec::toB64url(*ek.certificate);
  if (!ek.chain.empty()) {
    Json chain = Json::array();
    for (const Bytes& der : ek.chain) chain.push_back(Codec::toB64url(der));
    endorsement["chain"] = std::move(chain);
  }
  return Json{{"ak", Codec::toB64url(ak->publicArea())}, {"ek", std::move(endorsement)}};
}

Json activate(SealStore& store, const std::string& site, const Json& request) {
  const std::optional<Bytes> blob = credentialMember(request, "credentialBlob", kMostCredentialBlob);
  const std::optional<Bytes> secret = credentialMember(request, "encryptedSecret", kMostEncryptedSecret);
  if (!blob || !secret) throw SealError::badCredential;
  const EkKind kind = ekKind(request);
  store.requireReady();
  // No one can have made a credential for a key that is not there.
  std::unique_ptr<AttestationKey> ak = store.attestationKey(site, false);
  if (!ak) throw SealError::badCredential;
  const Bytes credential = translated([&] { return ak->activate(kind, *blob, *secret); });
  return Json{{"credential", Codec::toB64url(credential)}};
}

Json attest(SealStore& store, const std::string& site, const Json& request) {
  auto nonce = request.find("nonce");
  if (nonce == request.end() || !nonce->is_string() || !isNonce(nonce->get_ref<const std::string&>()))
    throw SealError::badNonce;
  auto kid = request.find("kid");
  // A named string lets both arms of the conditional below be references, without a copy. A kid
  // that is absent or not a string goes to the store as an empty id.
  static const std::string none;
  LoadedKey session = store.load(kid != request.end() && kid->is_string() ? kid->get_ref<const std::string&>() : none,
                                 site);
  std::unique_ptr<AttestationKey> ak = store.attestationKey(site, true);
  std::unique_ptr<SigningKey> computer = store.computerKey(site);
  // Both certifications carry this one value, which ties them to the same site and request.
  const Digest qualifier = attestQualifier(site, nonce->get_ref<const std::string&>());
  // The computer key first: the session key is loaded last and stays so,
  // and the sign that follows needs no Load.
  const Certification ofComputer = ak->certify(*computer, qualifier);
  const Certification ofKey = ak->certify(*session.key, qualifier);
  return Json{{"ak", Codec::toB64url(ak->publicArea())}, {"key", certified(ofKey)}, {"computer", certified(ofComputer)}};
}

}  // namespace qseal
