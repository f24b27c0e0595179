/*
 * Builds the signing input of DPoP proofs as raw text, hands each one to ProofGuard::check and
 * compares the verdict with the expected refusal code or acceptance. Small helpers start from an
 * acceptable header and acceptable claims and change one thing, so a refusal can be put down to
 * that change. The results become ProofCase values, which several lists feed to the single
 * parameterized test; three plain tests at the end need more than one verdict on related inputs.
 * The guard is given the time and the origins by the case, so nothing here depends on the clock.
 */
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec.h"
#include "proof.h"

namespace qseal {
namespace {

using Json = nlohmann::json;

// Serves both as the default iat of claims() and as the default time of a case, so an unchanged
// proof has an age of zero.
constexpr std::int64_t kNow = 1700000000;
constexpr const char* kAccepted = "accepted";

// The guard is built with this key and the default header carries the same one. Cases damage a
// copy in the header, never this constant.
const Jwk kKey{{"kty", "EC"},
               {"crv", "P-256"},
               {"x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"},
               {"y", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}};

// One origin without a port, one with a port and one plain http origin, so that an htu can be
// matched against each form.
const std::vector<std::string> kOrigins{"https://app.example.com", "https://api.example.com:8443",
                                        "http://localhost:8080"};

// An object as written, member by member: names are raw text between the
// quotes (escapes allowed), values raw JSON text, so that a case can write
// any member exactly as an attacker would.
using Members = std::vector<std::pair<std::string, std::string>>;

// Joins the members without escaping, sorting or merging, which keeps repeated names and odd
// spellings intact: a=1 and b=2 give {"a":1,"b":2}. The comma is added once out holds more than
// the opening brace.
std::string text(const Members& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    out += '"' + name + "\":" + value;
  }
  return out + "}";
}

// Escapes s and adds the quotes. The JSON library throws when asked to dump text that is not
// UTF-8, so a case with bad bytes has to write its value raw.
std::string jsonString(const std::string& s) { return Json(s).dump(); }

// Replaces the value of `name`, or appends the member when it is absent.
Members with(Members members, const std::string& name, const std::string& value) {
  // Stops at the first match and keeps the member in its place, so the order and the number of
  // members stay the same when the name exists.
  for (auto& member : members)
    if (member.first == name) {
      member.second = value;
      return members;
    }
  members.emplace_back(name, value);
  return members;
}

// Removes each member of that name, so the member count drops as well. Use renamed() to make a
// name go missing without changing the count.
Members without(Members members, const std::string& name) {
  std::erase_if(members, [&](const auto& member) { return member.first == name; });
  return members;
}

// Keeps the value, the place and the count. A header whose typ becomes cty still has three
// members, so it gets past the count and is refused for the missing typ.
Members renamed(Members members, const std::string& from, const std::string& to) {
  for (auto& member : members)
    if (member.first == from) member.first = to;
  return members;
}

// Appends without looking for the name, unlike with(). That is how the cases produce a repeated
// member.
Members plus(Members members, const std::string& name, const std::string& value) {
  members.emplace_back(name, value);
  return members;
}

// Turns the key into editable raw members, with each value already quoted as JSON text.
Members keyMembers(const Jwk& jwk = kKey) {
  Members out;
  for (const auto& [name, value] : jwk) out.emplace_back(name, jsonString(value));
  return out;
}

// The jwk is nested as raw text, so damage done to its members arrives unchanged. An empty list
// gives the jwk {}, a handy wrong key inside a header that is otherwise right.
Members header(const Members& jwk = keyMembers()) {
  return {{"typ", jsonString("dpop+jwt")}, {"alg", jsonString("ES256")}, {"jwk", text(jwk)}};
}

// Acceptable as it stands: the jti has 11 characters, within the 8 to 128 allowed, the htu lies
// under the first origin, and iat is written as a plain integer.
Members claims(std::int64_t iat = kNow) {
  return {{"jti", jsonString("k3J9-aX0_q1")},
          {"htm", jsonString("POST")},
          {"htu", jsonString("https://app.example.com/token")},
          {"iat", std::to_string(iat)}};
}

std::string b64(const std::string& s) { return Codec::toB64url(s); }
// Encodes both texts exactly as given, so they need not be JSON. There is no signature piece,
// since the guard judges the input before anything is signed.
std::string join(const std::string& headerText, const std::string& claimsText) {
  return b64(headerText) + "." + b64(claimsText);
}
std::string proof(const Members& h = header(), const Members& c = claims()) { return join(text(h), text(c)); }

// An acceptable proof of exactly `size` characters, grown by an extra claim
// and white space after the header.
std::string proofOfSize(std::size_t size) {
  // Unpadded base64 turns 1, 2 or 3 trailing bytes into 2, 3 or 4 characters, so growing the
  // claims alone skips one length in four. Trying the header with 0, 1 and 2 spaces shifts the
  // total, and the wanted length is then met by one of them.
  for (std::size_t spaces = 0; spaces < 3; ++spaces)
    for (std::size_t pad = 0; pad < size; ++pad) {
      // White space after a JSON object is legal and the guard ignores an unknown claim, so
      // neither kind of growth makes the proof unacceptable.
      std::string p = join(text(header()) + std::string(spaces, ' '), text(plus(claims(), "pad", jsonString(std::string(pad, 'p')))));
      if (p.size() == size) return p;
      // The length only grows with pad, so once it is over the size this number of spaces cannot
      // succeed.
      if (p.size() > size) break;
    }
  // Reached when size is smaller than the shortest proof. The empty text is itself refused, so a
  // case expecting acceptance fails on it.
  return {};
}

// Rewrites the two characters in which the alphabets differ, - to + and _ to /, and leaves the
// encoded bits the same.
std::string standardAlphabet(std::string piece) {
  for (char& c : piece) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return piece;
}

// Repeats a whole unit, which may be several bytes or an escape, so n counts characters: the
// two-byte é taken 8 times is 16 bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Folds both outcomes of check() into one comparable string: a normal return means accepted, a
// thrown Refusal becomes its code. Any other exception passes through and fails the test instead
// of being taken for a refusal.
std::string verdict(const ProofGuard& guard, std::string_view input, std::int64_t now) {
  try {
    guard.check(input, now);
    return kAccepted;
  } catch (Refusal refusal) {
    return std::string(code(refusal));
  }
}

// The helpers below fill this by position, so the order of the fields matters and new ones belong
// at the end with a default.
struct ProofCase {
  std::string name;
  // A function, so the proof is built inside the running test rather than while the lists are put
  // together.
  std::function<std::string()> input;
  std::string expected;
  // The time given to the guard, not the iat of the proof. Cases at the ends of the integer range
  // set it themselves.
  std::int64_t now = kNow;
  // The origins given to the guard. A few cases replace them after construction.
  std::vector<std::string> origins = kOrigins;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ProofCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const ProofCase& c, std::ostream* os) { *os << c.name; }
// GoogleTest wants parameter names that are unique within a list and made of letters, digits or
// underscores. Keep to that when naming a case.
std::string caseName(const ::testing::TestParamInfo<ProofCase>& info) { return info.param.name; }

// Carries no state. It exists so that the lists below can run through the one test body.
class ProofCheck : public ::testing::TestWithParam<ProofCase> {};

// Builds a new guard for each case, so no case can influence another, and prints the input on
// failure so that it can be decoded by hand.
TEST_P(ProofCheck, Verdict) {
  const ProofCase& c = GetParam();
  const std::string input = c.input();
  const ProofGuard guard{kKey, c.origins};
  EXPECT_EQ(verdict(guard, input, c.now), c.expected) << input;
}

// Leaves now and origins at their defaults, so the proof is judged at kNow against kOrigins.
ProofCase accepted(std::string name, std::function<std::string()> input) {
  return {std::move(name), std::move(input), kAccepted};
}
// Takes the Refusal itself and derives the expected text through code(), so the cases do not spell
// out code strings.
ProofCase refused(std::string name, std::function<std::string()> input, Refusal refusal) {
  return {std::move(name), std::move(input), std::string(code(refusal))};
}
// A proof whose claims differ from the acceptable ones in one member.
ProofCase claim(std::string name, const std::string& member, const std::string& value, std::string expected,
                std::int64_t now = kNow) {
  // The lambda outlives this call, so it must capture by copy: member and value are references,
  // often to temporaries that are gone by the time the test runs.
  return {std::move(name), [=] { return proof(header(), with(claims(), member, value)); }, std::move(expected), now};
}

constexpr Refusal kMalformed = Refusal::malformedProof;
constexpr Refusal kWrongKey = Refusal::wrongKey;
constexpr Refusal kWrongSite = Refusal::wrongSite;
constexpr Refusal kWrongTime = Refusal::wrongTime;
// The codes as text, for claim(), whose expected verdict may be either a refusal code or
// kAccepted.
const std::string kMalformedCode{code(kMalformed)};
const std::string kWrongSiteCode{code(kWrongSite)};
const std::string kWrongTimeCode{code(kWrongTime)};

// The outer shape: two nonempty unpadded base64url pieces around exactly one dot, 4096 characters
// at most. The pieces otherwise hold acceptable JSON, so the shape is what refuses.
INSTANTIATE_TEST_SUITE_P(Structure, ProofCheck, ::testing::Values(
    accepted("Acceptable", [] { return proof(); }),
    accepted("Exactly4096", [] { return proofOfSize(4096); }),
    refused("Exactly4097", [] { return proofOfSize(4097); }, kMalformed),
    refused("Empty", [] { return std::string(); }, kMalformed),
    refused("NoDot", [] { return b64(text(header())) + b64(text(claims())); }, kMalformed),
    refused("CompactJws", [] { return proof() + ".c2ln"; }, kMalformed),
    refused("TrailingDot", [] { return proof() + "."; }, kMalformed),
    refused("DotAlone", [] { return std::string("."); }, kMalformed),
    refused("EmptyHeaderPiece", [] { return "." + b64(text(claims())); }, kMalformed),
    refused("EmptyClaimsPiece", [] { return b64(text(header())) + "."; }, kMalformed),
    // A header of 3k+1 bytes: "==" is exactly the padding a lenient decoder expects.
    refused("PaddedHeader", [] {
      std::string h = text(header());
      while (h.size() % 3 != 1) h += ' ';
      return b64(h) + "==." + b64(text(claims()));
    }, kMalformed),
    refused("PaddedClaims", [] {
      // Spaces bring the claims to 3k+2 bytes, the length for which standard base64 would end in a
      // single "=". They are legal JSON white space, so the padding is the one thing wrong.
      std::string c = text(claims());
      while (c.size() % 3 != 2) c += ' ';
      return b64(text(header())) + "." + b64(c) + "=";
    }, kMalformed),
    refused("LineFeedAtEnd", [] { return proof() + "\n"; }, kMalformed),
    refused("SpaceInside", [] { std::string p = proof(); return p.insert(10, " "); }, kMalformed),
    // A header of 3k bytes: one more character leaves a group of one.
    refused("LeftoverCharacter", [] {
      std::string h = text(header());
      while (h.size() % 3 != 0) h += ' ';
      // The extra A carries six bits, too few for a byte, so a decoder that dropped leftovers
      // would still see the acceptable header.
      return b64(h) + "A." + b64(text(claims()));
    }, kMalformed)),
    caseName);

// Each piece must be exactly one strict JSON object in valid UTF-8, with no name repeated at any
// depth. Cases damage one piece and leave the other acceptable.
INSTANTIATE_TEST_SUITE_P(Form, ProofCheck, ::testing::Values(
    refused("HeaderNotJson", [] { return join("{typ:dpop+jwt}", text(claims())); }, kMalformed),
    refused("HeaderArray", [] { return join("[" + text(header()) + "]", text(claims())); }, kMalformed),
    refused("HeaderString", [] { return join(jsonString("dpop+jwt"), text(claims())); }, kMalformed),
    refused("HeaderTrailingComma", [] {
      // Puts the comma just before the closing brace, turning {"a":1} into {"a":1,}, which some
      // readers tolerate.
      std::string h = text(header());
      return join(h.insert(h.size() - 1, ","), text(claims()));
    }, kMalformed),
    refused("HeaderComment", [] { return join("/**/" + text(header()), text(claims())); }, kMalformed),
    refused("HeaderByteOrderMark", [] { return join("\xEF\xBB\xBF" + text(header()), text(claims())); }, kMalformed),
    refused("HeaderTrailingValue", [] { return join(text(header()) + " 1", text(claims())); }, kMalformed),
    refused("HeaderNotUtf8", [] { return proof(with(header(), "typ", "\"dpop+jwt\xFF\"")); }, kMalformed),
    // The reader alone would stop at the zero byte and accept what precedes it.
    refused("HeaderZeroByteThenText", [] { return join(text(header()) + std::string("\0{\"kid\":1}", 10), text(claims())); },
            kMalformed),
    refused("ClaimsZeroByteAtEnd", [] { return join(text(header()), text(claims()) + std::string(1, '\0')); }, kMalformed),
    refused("ClaimsNotJson", [] { return join(text(header()), "jti=1"); }, kMalformed),
    refused("ClaimsArray", [] { return join(text(header()), "[" + text(claims()) + "]"); }, kMalformed),
    refused("ClaimsNull", [] { return join(text(header()), "null"); }, kMalformed),
    refused("ClaimsLoneSurrogate", [] { return proof(header(), plus(claims(), "n", jsonString("x").insert(1, "\\udc00"))); },
            kMalformed),
    // With the reader's last-one-wins, each of these would read as acceptable.
    refused("HeaderRepeatsTyp", [] { return proof(plus(header(), "typ", jsonString("dpop+jwt"))); }, kMalformed),
    refused("HeaderRepeatsTypEscaped", [] {
      return proof(plus(with(header(), "typ", jsonString("jwt")), "\\u0074yp", jsonString("dpop+jwt")));
    }, kMalformed),
    refused("JwkRepeatsX", [] {
      Members jwk = keyMembers();
      // The false x goes first and the true one stays last, so a reader keeping the last value
      // would see exactly the guard's key.
      jwk.insert(jwk.begin(), {"x", jsonString("AAAA")});
      return proof(header(jwk));
    }, kMalformed),
    refused("ClaimsRepeatIat", [] {
      Members c = claims();
      // Here too the bad value comes first: the last iat is kNow, which would be accepted if the
      // repeat went unnoticed.
      c.insert(c.begin(), {"iat", "1"});
      return proof(header(), c);
    }, kMalformed),
    refused("ExtraClaimRepeatsInside", [] { return proof(header(), plus(claims(), "cnf", R"({"a":1,"a":1})")); },
            kMalformed)),
    caseName);

// The header has exactly three members, with typ and alg matched to the letter. A wrong count, typ
// or alg is malformed, while anything amiss with the third member, even its name, is a wrong key.
// The accepted cases show that order, escapes and surrounding white space do not matter.
INSTANTIATE_TEST_SUITE_P(Header, ProofCheck, ::testing::Values(
    refused("FourthMember", [] { return proof(plus(header(), "kid", jsonString("k1"))); }, kMalformed),
    refused("FourthMemberNamedJwk", [] { return proof(plus(header(), "jwk2", text(keyMembers()))); }, kMalformed),
    refused("TwoMembers", [] { return proof(without(header(), "jwk")); }, kMalformed),
    refused("TypLetterCase", [] { return proof(with(header(), "typ", jsonString("DPoP+jwt"))); }, kMalformed),
    refused("TypPlainJwt", [] { return proof(with(header(), "typ", jsonString("jwt"))); }, kMalformed),
    refused("TypNumber", [] { return proof(with(header(), "typ", "1")); }, kMalformed),
    refused("TypMissing", [] { return proof(renamed(header(), "typ", "cty")); }, kMalformed),
    refused("AlgLowerCase", [] { return proof(with(header(), "alg", jsonString("es256"))); }, kMalformed),
    refused("AlgNone", [] { return proof(with(header(), "alg", jsonString("none"))); }, kMalformed),
    refused("AlgRs256", [] { return proof(with(header(), "alg", jsonString("RS256"))); }, kMalformed),
    refused("AlgMissing", [] { return proof(renamed(header(), "alg", "enc")); }, kMalformed),
    refused("ThirdMemberNotJwk", [] { return proof(renamed(header(), "jwk", "key")); }, kWrongKey),
    refused("ThirdMemberHugeNumber", [] { return proof(with(renamed(header(), "jwk", "n"), "n", "1e400")); },
            kWrongKey),
    refused("JwkString", [] { return proof(with(header(), "jwk", jsonString(text(keyMembers())))); }, kWrongKey),
    refused("JwkArray", [] { return proof(with(header(), "jwk", "[" + text(keyMembers()) + "]")); }, kWrongKey),
    refused("JwkEmpty", [] { return proof(header({})); }, kWrongKey),
    refused("JwkExtraKid", [] { return proof(header(plus(keyMembers(), "kid", jsonString("1")))); }, kWrongKey),
    refused("JwkPrivateD", [] { return proof(header(plus(keyMembers(), "d", jsonString("AAAA")))); }, kWrongKey),
    refused("JwkLacksY", [] { return proof(header(without(keyMembers(), "y"))); }, kWrongKey),
    refused("JwkXOneCharacter", [] {
      std::string x = kKey.at("x");
      // The x of kKey ends in U, so it becomes A here. The other branch makes sure the character
      // really changes should the key ever end in A.
      x.back() = x.back() == 'A' ? 'B' : 'A';
      return proof(header(with(keyMembers(), "x", jsonString(x))));
    }, kWrongKey),
    refused("JwkCrvNumber", [] { return proof(header(with(keyMembers(), "crv", "256"))); }, kWrongKey),
    refused("JwkMemberNull", [] { return proof(header(with(keyMembers(), "kty", "null"))); }, kWrongKey),
    refused("JwkMemberObject", [] { return proof(header(with(keyMembers(), "kty", R"({"":"EC"})"))); }, kWrongKey),
    refused("JwkHugeNumber", [] { return proof(header(with(keyMembers(), "y", "-1e400"))); }, kWrongKey),
    accepted("JwkOtherOrder", [] {
      Members jwk = keyMembers();
      // The order of members has no meaning in JSON, so the key must be compared member by member
      // and not as text.
      std::reverse(jwk.begin(), jwk.end());
      return proof(header(jwk));
    }),
    accepted("HeaderOtherOrder", [] {
      Members h = header();
      // With jwk first and typ last, a check that relied on position would refuse this.
      std::reverse(h.begin(), h.end());
      return proof(h);
    }),
    accepted("TypNameEscaped", [] { return proof(renamed(header(), "typ", "\\u0074yp")); }),
    accepted("TypValueEscaped", [] { return proof(with(header(), "typ", "\"dpop\\u002Bjwt\"")); }),
    accepted("JwkNameEscaped", [] { return proof(header(renamed(keyMembers(), "x", "\\u0078"))); }),
    accepted("WhiteSpaceAround", [] { return join(" \n" + text(header()) + "\t\r\n", " " + text(claims()) + " "); })),
    caseName);

// Collects the cases on the values of jti, htm, htu and iat. It is a function because some cases
// come from loops and others need their own origins, which a plain list of values could not
// express.
std::vector<ProofCase> claimCases() {
  // Short names for the verdicts, so that each row below ends in the outcome it expects.
  const std::string m = kMalformedCode, site = kWrongSiteCode, time = kWrongTimeCode, ok = kAccepted;
  // A jti is counted in decoded characters: "a\"1e4000" has 8 and passes. An iat is judged by its
  // exact decimal value, so 17000000000e-1 counts as 1700000000. One that is not whole or does not
  // fit 64 signed bits is malformed; a whole one outside 1 to 99999999999, or more than 150
  // seconds from now, is wrong time. So 9223372036854775807 gives wrong time, and one more gives
  // malformed.
  std::vector<ProofCase> cases{
      claim("Jti7", "jti", jsonString(std::string(7, 'j')), m),
      claim("Jti8", "jti", jsonString(std::string(8, 'j')), ok),
      claim("Jti128", "jti", jsonString(std::string(128, 'j')), ok),
      claim("Jti129", "jti", jsonString(std::string(129, 'j')), m),
      claim("JtiEmpty", "jti", jsonString(""), m),
      claim("JtiNumber", "jti", "12345678", m),
      claim("JtiNull", "jti", "null", m),
      // Counted in characters: 16 bytes, 8 characters.
      claim("Jti8TwoByteCharacters", "jti", jsonString(repeat("\xC3\xA9", 8)), ok),
      claim("Jti7FourByteCharacters", "jti", jsonString(repeat("\xF0\x9F\x98\x80", 7)), m),
      claim("Jti128TwoByteCharacters", "jti", jsonString(repeat("\xC3\xA9", 128)), ok),
      claim("Jti129TwoByteCharacters", "jti", jsonString(repeat("\xC3\xA9", 129)), m),
      claim("Jti8EscapedCharacters", "jti", '"' + repeat("\\u00e9", 8) + '"', ok),
      claim("JtiEightAfterEscapes", "jti", R"("a\"1e4000")", ok),

      claim("HtmLowerCase", "htm", jsonString("get"), m),
      claim("HtmMixedCase", "htm", jsonString("Post"), m),
      claim("HtmTrace", "htm", jsonString("TRACE"), m),
      claim("HtmConnect", "htm", jsonString("CONNECT"), m),
      claim("HtmTrailingSpace", "htm", jsonString("POST "), m),
      claim("HtmEmpty", "htm", jsonString(""), m),
      claim("HtmArray", "htm", R"(["POST"])", m),

      claim("HtuNumber", "htu", "1", m),
      claim("HtuObject", "htu", R"({"href":"https://app.example.com/"})", m),

      claim("IatWithExponent", "iat", "1.7e9", ok),
      claim("IatUpperExponent", "iat", "1.7E+9", ok),
      claim("IatZeroFraction", "iat", "1700000000.000", ok),
      claim("IatNegativeExponent", "iat", "17000000000e-1", ok),
      claim("IatManyDigitsScaledDown", "iat", "170000000000000000000000000e-17", ok),
      claim("IatLeadingFraction", "iat", "0.17e10", ok),
      claim("IatHalf", "iat", "1700000000.5", m),
      // Each of these is whole once rounded to a double.
      claim("IatTinyFraction", "iat", "1700000000.0000000000001", m),
      claim("IatFractionViaExponent", "iat", "1.7000000000000000001e9", m),
      claim("IatTinyValue", "iat", "1e-400", m),
      claim("IatDigitString", "iat", jsonString("1700000000"), m),
      claim("IatTrue", "iat", "true", m),
      claim("IatFalse", "iat", "false", m),
      claim("IatNull", "iat", "null", m),
      claim("IatArray", "iat", "[1700000000]", m),
      claim("IatObject", "iat", "{}", m),
      claim("IatAboveInt64", "iat", "9223372036854775808", m),
      claim("IatBelowInt64", "iat", "-9223372036854775809", m),
      claim("IatAboveUint64", "iat", "18446744073709551616", m),
      claim("IatExponentAboveInt64", "iat", "1e19", m),
      claim("IatBeyondDouble", "iat", "1e400", m),
      claim("IatBeyondDoubleNegative", "iat", "-1e400", m),
      claim("IatHugeExponent", "iat", "1e99999999999999999999", m),

      // The range refuses whatever now is: now equals iat in each.
      claim("IatZero", "iat", "0", time, 0),
      claim("IatNegativeZero", "iat", "-0", time, 0),
      claim("IatZeroFloat", "iat", "0.0e5", time, 0),
      claim("IatNegative", "iat", "-5", time, -5),
      claim("IatOne", "iat", "1", ok, 1),
      claim("IatLargest", "iat", "99999999999", ok, 99999999999),
      claim("IatAboveLargest", "iat", "100000000000", time, 100000000000),
      claim("IatAboveLargestExponent", "iat", "1e11", time, 100000000000),
      claim("IatInt64Max", "iat", "9223372036854775807", time, std::numeric_limits<std::int64_t>::max()),
      claim("IatInt64Min", "iat", "-9223372036854775808", time, std::numeric_limits<std::int64_t>::min()),

      claim("Issued150Before", "iat", std::to_string(kNow - 150), ok),
      claim("Issued150After", "iat", std::to_string(kNow + 150), ok),
      claim("Issued151Before", "iat", std::to_string(kNow - 151), time),
      claim("Issued151After", "iat", std::to_string(kNow + 151), time),
      // The distance must not be taken by a subtraction that overflows.
      claim("NowInt64Min", "iat", "1", time, std::numeric_limits<std::int64_t>::min()),
      claim("NowInt64Max", "iat", "99999999999", time, std::numeric_limits<std::int64_t>::max()),
      claim("NowNearInt64Max", "iat", "99999999999", time, std::numeric_limits<std::int64_t>::max() - 100),

      claim("HtuNotUrl", "htu", jsonString("not a url"), site),
      claim("HtuEmpty", "htu", jsonString(""), site),
      claim("HtuNoScheme", "htu", jsonString("//app.example.com/token"), site),
      claim("HtuPathOnly", "htu", jsonString("/token"), site),
      claim("HtuMailAddress", "htu", jsonString("mailto:user@app.example.com"), site),
      claim("HtuSchemeOnly", "htu", jsonString("https:"), site),
      claim("HtuEmptyHost", "htu", jsonString("https:///token"), site),
      claim("HtuOtherHost", "htu", jsonString("https://other.example.com/token"), site),
      claim("HtuHostPrefix", "htu", jsonString("https://app.example.com.evil.test/token"), site),
      claim("HtuOtherScheme", "htu", jsonString("http://app.example.com/token"), site),
      claim("HtuUpperScheme", "htu", jsonString("HTTPS://app.example.com/token"), site),
      claim("HtuUpperHost", "htu", jsonString("https://APP.example.com/token"), site),
      claim("HtuDefaultPortStated", "htu", jsonString("https://app.example.com:443/token"), site),
      claim("HtuPortMissing", "htu", jsonString("https://api.example.com/x"), site),
      claim("HtuOtherPort", "htu", jsonString("https://api.example.com:18443/x"), site),
      claim("HtuTwentyDigitPort", "htu", jsonString("https://api.example.com:99999999999999998443/x"), site),
      claim("HtuIp6Literal", "htu", jsonString("https://[::1]/"), site),
      claim("HtuQuery", "htu", jsonString("https://app.example.com/token?a=1"), site),
      claim("HtuEmptyQuery", "htu", jsonString("https://app.example.com/token?"), site),
      claim("HtuFragment", "htu", jsonString("https://app.example.com/token#top"), site),
      claim("HtuEmptyFragment", "htu", jsonString("https://app.example.com/token#"), site),
      claim("HtuQueryWithoutPath", "htu", jsonString("https://app.example.com?"), site),
      // A reader that stops at a zero byte would see https://app.example.com/.
      claim("HtuZeroByteInHost", "htu", R"("https://app.example.com\u0000.evil.test/")", site),
      claim("HtuNoPath", "htu", jsonString("https://app.example.com"), ok),
      claim("HtuAnyPath", "htu", jsonString("https://app.example.com/a/b%20c;d/e.f"), ok),
      claim("HtuSecondOrigin", "htu", jsonString("https://api.example.com:8443/x"), ok),
      claim("HtuThirdOrigin", "htu", jsonString("http://localhost:8080/cb"), ok),
      claim("HtuPortLeadingZeros", "htu", jsonString("https://api.example.com:0008443/x"), ok),
      claim("HtuEmptyPort", "htu", jsonString("https://app.example.com:/token"), ok),
      claim("HtuUserInformation", "htu", jsonString("https://user:pw@app.example.com/token"), ok),
  };
  // Takes the list from the guard itself, so a method added there gets its acceptance case without
  // a change here. The name becomes part of the test name and so must consist of letters or
  // digits.
  for (std::string_view method : ProofGuard::methods())
    cases.push_back(claim("Htm" + std::string(method), "htm", jsonString(std::string(method)), ok));
  // Each of these claims is required, and leaving one out is malformed whichever it is.
  for (const char* member : {"jti", "htm", "htu", "iat"})
    cases.push_back({std::string("Without") + member, [=] { return proof(header(), without(claims(), member)); }, m});

  // A reader that merely strips the brackets would get the host v1.app.example. That host is made
  // a listed origin here, so the refusal can come from the literal form alone.
  ProofCase ipFuture = claim("HtuIpFutureLiteral", "htu", jsonString("https://[v1.app.example]/"), site);
  ipFuture.origins = {"https://v1.app.example"};
  // The same origin without brackets is accepted, which shows that the replaced list does take
  // effect.
  ProofCase ipFutureControl = claim("HtuIpFutureControl", "htu", jsonString("https://v1.app.example/"), ok);
  ipFutureControl.origins = {"https://v1.app.example"};
  // Leading zeros are dropped from the port of the htu, as 0008443 matching :8443 shows above, but
  // a listed origin is taken as written. The htu becomes :8443 and no longer equals :08443,
  // although both were spelled alike.
  ProofCase zeros = claim("OriginKeptWithLeadingZeros", "htu", jsonString("https://app.example.com:08443/"), site);
  zeros.origins = {"https://app.example.com:08443"};
  cases.insert(cases.end(), {ipFuture, ipFutureControl, zeros});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Claims, ProofCheck, ::testing::ValuesIn(claimCases()), caseName);

// Members the guard does not read change nothing, whatever they hold.
std::vector<ProofCase> extraClaimCases() {
  // Names and values are raw JSON text. Among them are near misses such as IAT and "iat " with a
  // space, numbers beyond a double such as 1e400, and real claim names inside a nested object.
  // None may be taken for a claim, and none may make the reader give up.
  const std::vector<std::pair<std::string, std::string>> extras{
      {"nonce", jsonString("e1j3V_bKic8-LAEB")},
      {"ath", jsonString("fUHyO2r2Z3DZ53EsNrWBb0xWXoaNy59IiKCAqksmQEo")},
      {"exp", "0"},
      {"nbf", "99999999999999"},
      {"IAT", jsonString("never")},
      {"iat ", jsonString("never")},
      {"Htu", jsonString("mailto:x")},
      {"null", "null"},
      {"flag", "true"},
      {"fraction", "1.5"},
      {"huge", "1e400"},
      {"hugeNegative", "-1e400"},
      {"tiny", "1e-400"},
      {"longInteger", "123456789012345678901234567890123456789012345678901234567890"},
      {"manyHuge", "[1e400,-2E+999,{\"a\":3e308}]"},
      {"numberText", jsonString("1e400")},
      {"nested", R"({"iat":"bad","htu":"mailto:x","jti":1,"htm":"TRACE"})"},
      {"deep", R"([[[[{"a":[{"b":{}}]}]]]])"},
      {"control", R"("\u0000\n\t")"},
      {"", jsonString("empty name")},
  };
  std::vector<ProofCase> cases;
  int i = 0;
  // Each extra yields three cases: placed after the real claims, placed before them, and placed in
  // a proof that is too old.
  for (const auto& [name, value] : extras) {
    // Numbered, because the names themselves can be empty or contain a space, which a test name
    // cannot.
    const std::string label = "Extra" + std::to_string(i++);
    cases.push_back(accepted(label, [=] { return proof(header(), plus(claims(), name, value)); }));
    cases.push_back(accepted(label + "First", [=] {
      Members c = claims();
      // Placed first, the extra is read before any required claim, so a reader thrown off by it
      // would lose the claims that follow.
      c.insert(c.begin(), {name, value});
      return proof(header(), c);
    }));
    // An iat of kNow - 151 is one second outside the window. The refusal shows that the extra does
    // not switch off the checks on the real claims.
    cases.push_back(refused(label + "Late", [=] { return proof(header(), plus(claims(kNow - 151), name, value)); },
                            kWrongTime));
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ExtraClaims, ProofCheck, ::testing::ValuesIn(extraClaimCases()), caseName);

// The first failing step decides the code.
INSTANTIATE_TEST_SUITE_P(Order, ProofCheck, ::testing::Values(
    refused("WrongKeyBeforeClaims", [] {
      // This proof is wrong in its key, htu, iat and jti at once, and the key decides. Taken
      // together the cases fix this order: the form of both pieces, the header's member count and
      // typ, the key, the types and forms of the claims, the site, and last the time. Moving a
      // check changes the code a caller receives.
      return proof(header(without(keyMembers(), "y")),
                   with(with(claims(1), "htu", jsonString("mailto:x")), "jti", "1"));
    }, kWrongKey),
    refused("ClaimsFormBeforeKey", [] { return join(text(header(without(keyMembers(), "y"))), "{"); }, kMalformed),
    refused("ClaimsArrayBeforeKey", [] { return join(text(header({})), "[]"); }, kMalformed),
    refused("ClaimsRepeatBeforeKey", [] {
      // The repeated jti belongs to the form of the claims, so it is found before the empty jwk is
      // compared.
      return proof(header({}), plus(claims(), "jti", jsonString("k3J9-aX0_q1")));
    }, kMalformed),
    refused("ClaimsBase64BeforeKey", [] { return b64(text(header({}))) + ".A"; }, kMalformed),
    refused("MemberCountBeforeKey", [] { return proof(plus(header({}), "kid", jsonString("1"))); }, kMalformed),
    refused("TypBeforeKey", [] { return proof(with(header({}), "typ", jsonString("JWT"))); }, kMalformed),
    refused("IatTypeBeforeSite", [] {
      // An iat in quotes has the wrong type, which is settled before the foreign htu is looked at.
      return proof(header(), with(with(claims(), "htu", jsonString("https://evil.test/")), "iat", jsonString("1")));
    }, kMalformed),
    refused("JtiBeforeSite", [] {
      // The jti "short" has 5 characters, fewer than 8, and this outranks an htu that names no
      // site.
      return proof(header(), with(with(claims(), "htu", jsonString("mailto:x")), "jti", jsonString("short")));
    }, kMalformed),
    refused("HtmBeforeTime", [] { return proof(header(), with(claims(1), "htm", jsonString("TRACE"))); }, kMalformed),
    refused("MissingIatBeforeSite", [] {
      // A missing claim ranks with a badly typed one, so it too comes before the site.
      return proof(header(), without(with(claims(), "htu", jsonString("https://evil.test/")), "iat"));
    }, kMalformed),
    refused("SiteBeforeTime", [] { return proof(header(), with(claims(1), "htu", jsonString("https://evil.test/"))); },
            kWrongSite),
    refused("QueryBeforeTime", [] {
      // The iat 0 is out of range, yet the query in the htu is reported first.
      return proof(header(), with(claims(0), "htu", jsonString("https://app.example.com/token?x")));
    }, kWrongSite),
    refused("SiteBeforeRange", [] {
      // The origin differs only by its stated default port, and that still comes before an iat of
      // -1.
      return proof(header(), with(claims(-1), "htu", jsonString("https://app.example.com:443/")));
    }, kWrongSite)),
    caseName);

// The same claims are accepted in the URL alphabet and refused in the
// standard one, so the refusal is the alphabet's alone.
TEST(ProofAlphabet, StandardBase64Refused) {
  const ProofGuard guard{kKey, kOrigins};
  // The padding forces the characters in question. Three ? bytes encode to the values 15, 51, 60
  // and 63, and 63 is / or _; three ~ bytes end in 62, which is + or -. Six in a row contain a
  // whole group of three wherever the claims before them end.
  for (const auto& [padding, character] : std::vector<std::pair<std::string, char>>{{"??????", '/'}, {"~~~~~~", '+'}}) {
    const std::string headerPiece = b64(text(header()));
    const std::string claimsPiece = b64(text(plus(claims(), "p", jsonString(padding))));
    const std::string standard = standardAlphabet(claimsPiece);
    // Without such a character both alphabets would give the same text and the refusal below would
    // prove nothing.
    ASSERT_NE(standard.find(character), std::string::npos) << standard;
    EXPECT_EQ(verdict(guard, headerPiece + "." + claimsPiece, kNow), kAccepted);
    EXPECT_EQ(verdict(guard, headerPiece + "." + standard, kNow), kMalformedCode);
    EXPECT_EQ(verdict(guard, standard + "." + headerPiece, kNow), kMalformedCode);
  }
}

// Whatever follows the 4096th character, the length alone refuses.
TEST(ProofLength, OverlongRefusedWhateverItHolds) {
  const ProofGuard guard{kKey, kOrigins};
  const std::string acceptable = proofOfSize(4096);
  // proofOfSize gives an empty text when it finds no fit, so the length is checked before anything
  // is built on it.
  ASSERT_EQ(acceptable.size(), 4096u);
  EXPECT_EQ(verdict(guard, acceptable, kNow), kAccepted);
  // One character more makes 4097. The four stand for a legal character, a second dot, padding and
  // a space, and the code must be the same for each.
  for (char extra : {'A', '.', '=', ' '})
    EXPECT_EQ(verdict(guard, acceptable + extra, kNow), kMalformedCode) << extra;
}

// The guard reads only its arguments: a key with no origins signs nothing,
// and the same guard gives the same verdict twice.
TEST(ProofGuardState, OriginsDecide) {
  const std::string input = proof();
  // With no origin listed no htu can match, so an otherwise acceptable proof is refused for its
  // site.
  EXPECT_EQ(verdict(ProofGuard{kKey, {}}, input, kNow), kWrongSiteCode);
  EXPECT_EQ(verdict(ProofGuard{kKey, {"https://app.example.com/"}}, input, kNow), kWrongSiteCode);
  const ProofGuard guard{kKey, {"https://app.example.com"}};
  EXPECT_EQ(verdict(guard, input, kNow), kAccepted);
  // The same jti is accepted again: the guard keeps no record between calls, so a repeat is not
  // its concern.
  EXPECT_EQ(verdict(guard, input, kNow), kAccepted);
  // Only now has changed. At 151 seconds after iat the proof is just past the window of 150.
  EXPECT_EQ(verdict(guard, input, kNow + 151), kWrongTimeCode);
}

}  // namespace
}  // namespace qseal
