/*
 * Turns one JSON request into one JSON answer and reports failures as error codes, not exceptions.
 * The answering method brackets the request with begin and end calls on the key service, then
 * routes it by its "op" member. Except for "hello", an operation runs only once the request's site
 * has passed the origin check. Creating a key also seals it with the site's computer key, while
 * signing loads a stored key and checks the input first.
 */
#include "helper.h"

#include <chrono>
#include <exception>
#include <span>

#include "attest.h"
#include "bytes.h"
#include "codec.h"
#include "patterns.h"
#include "proof.h"

namespace qseal {
namespace {

// Gives an empty string for a missing member and for one of another type alike, so a caller cannot
// tell the two apart.
std::string stringMember(const Json& request, const char* name) {
  auto it = request.find(name);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A mixed array is dropped whole, not filtered.
std::vector<std::string> stringList(const Json& request, const char* name) {
  // Missing, not an array, mixed or truly empty all give an empty list; create then goes on with
  // the site alone.
  std::vector<std::string> out;
  auto it = request.find(name);
  if (it == request.end() || !it->is_array()) return out;
  for (const Json& element : *it)
    if (!element.is_string()) return {};
  out.reserve(it->size());
  for (const Json& element : *it) out.push_back(element.get<std::string>());
  return out;
}

}  // namespace

std::int64_t systemSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string_view currentErrorCode() {
  try {
    // Rethrows the exception in flight to sort it by type; with none in flight this would end the
    // process.
    throw;
  } catch (SealError error) {
    return code(error);
  } catch (Refusal refusal) {
    return code(refusal);
  } catch (...) {
    // Whatever is neither a SealError nor a Refusal lands here, a std::system_error from the file
    // system included.
    return "chip_error";
  }
}

namespace {

// One request, as the key store sees it, on every way out.
class RequestScope {
 public:
  explicit RequestScope(KeyService& keys) : keys_(keys) { keys_.beginRequest(); }
  ~RequestScope() { keys_.endRequest(); }
  // A copy would call endRequest a second time for one beginRequest.
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  KeyService& keys_;
};

}  // namespace

Json Helper::answer(Json request) const {
  // Declared outside the try block, so the request ends only after the success or failure object
  // is built.
  const RequestScope scope(store->keys());
  Json echo;  // null when the request has no "id"
  if (request.is_object()) {
    // Taken before routing, so that the failure branch can echo it too.
    auto it = request.find("id");
    if (it != request.end()) echo = std::move(*it);
  }
  try {
    Json result = route(request);
    result["id"] = std::move(echo);
    result["ok"] = true;
    return result;
  } catch (...) {
    std::string_view error = currentErrorCode();
    Json failure = Json::object();
    failure["id"] = std::move(echo);
    failure["ok"] = false;
    failure["error"] = error;
    return failure;
  }
}

Json Helper::route(const Json& request) const {
  if (!request.is_object()) throw SealError::badOrigin;
  const std::string op = stringMember(request, "op");
  if (op == "hello") {
    // Built member by member, as an initializer list copies every pair:
    // "hello" is the request that arrives most often.
    Json hello = Json::object();
    hello["version"] = 1;
    hello["chip"] = store->keys().present();
    return hello;
  }

  // Checked before the remaining ops are compared: an unknown op gives badOrigin whether its site
  // is good or bad.
  auto site = request.find("site");
  if (site == request.end() || !site->is_string() || !isOrigin(site->get_ref<const std::string&>()))
    throw SealError::badOrigin;
  const std::string& siteText = site->get_ref<const std::string&>();

  if (op == "create") return create(siteText, stringList(request, "extraOrigins"));
  if (op == "sign") {
    // The request outlives the sign: its strings are read where they are.
    static const std::string none;
    auto kid = request.find("kid"), input = request.find("input");
    return sign(siteText, kid != request.end() && kid->is_string() ? kid->get_ref<const std::string&>() : none,
                input != request.end() && input->is_string() ? input->get_ref<const std::string&>() : none);
  }
  if (op == "forget") {
    store->forget(stringMember(request, "kid"), siteText);
    return Json::object();
  }
  if (op == "enroll") {
    // The endorsement key identifies the computer to every site alike: only
    // the machine's policy lets an extension hand it to a site. "attest"
    // stays outside: its per-site key identifies nothing across sites.
    if (!policy.allows(caller, siteText)) throw SealError::enrollNotAllowed;
    return enroll(*store, siteText, request);
  }
  if (op == "activate") return activate(*store, siteText, request);
  if (op == "attest") return attest(*store, siteText, request);
  throw SealError::badOrigin;
}

Json Helper::create(const std::string& site, const std::vector<std::string>& extra) const {
  // The site comes first and is not repeated: site A with extras A and B gives A, B.
  std::vector<std::string> origins{site};
  for (const std::string& origin : extra)
    if (origin != site) origins.push_back(origin);

  LoadedKey made = store->create(origins);
  Jwk jwk = Codec::jwk(made.key->publicPoint());
  // The same thumbprint is sealed and returned as "browserKey", which ties the seal to the key in
  // this answer.
  std::string jkt = Codec::thumbprint(jwk);
  Json sealed = seal(site, jkt);
  return Json{{"kid", made.record.kid}, {"jwk", jwk}, {"browserKey", jkt}, {"seal", std::move(sealed)}};
}

Json Helper::seal(const std::string& site, const std::string& jkt) const {
  std::unique_ptr<SigningKey> computer = store->computerKey(site);
  // Read once, because the signed text and "iat" must carry the same second.
  const std::int64_t sealTime = now();
  // Four parts joined by newlines, with none at the end; at time 1700000000 the text ends in those
  // ten digits. Checking the signature takes these exact bytes, and the seal itself carries
  // neither the site nor the thumbprint.
  const std::string statement = "quorvel-seal-v1\n" + site + "\n" + jkt + "\n" + std::to_string(sealTime);
  RawSignature signature = computer->sign(bytesOf(statement));
  return Json{{"v", 1}, {"ck", Codec::jwk(computer->publicPoint())}, {"iat", sealTime},
              {"sig", Codec::toB64url(signature)}};
}

Json Helper::sign(const std::string& site, const std::string& kid, const std::string& input) const {
  LoadedKey loaded = store->load(kid, site);
  // The origins are moved out of the loaded record, so only its key may be used from here on.
  const ProofGuard guard{Codec::jwk(loaded.key->publicPoint()), std::move(loaded.record.origins)};
  // Must stay ahead of the signing: no result is looked at, so only an exception stops the key
  // from being used.
  guard.check(input, now());
  RawSignature signature = loaded.key->sign(bytesOf(input));
  return Json{{"sig", Codec::toB64url(signature)}};
}

}  // namespace qseal
