#include "record.h"

#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "strict_json.h"

namespace qseal {
namespace {

using Json = nlohmann::json;

// Collects the four members of a record from the reader's events, judging
// them as a built document would be judged: the top level must be an object,
// and where a name repeats, its last value is the one that counts.
class RecordEvents {
 public:

  bool null() { return value(false); }
  bool boolean(bool) { return value(false); }
  bool number_integer(Json::number_integer_t v) {
    if (!value(false)) return false;
    if (depth_ == 1 && member_ == Member::created) created_ = v;
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (!value(false)) return false;
    if (depth_ == 1 && member_ == Member::created && v <= static_cast<std::uint64_t>(kMaxInt64))
      created_ = static_cast<std::int64_t>(v);
    return true;
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(false); }
  bool string(Json::string_t& v) {
    if (!value(true)) return false;
    if (depth_ == 1) {
      if (member_ == Member::kid) {
        kid_ = std::move(v);
      } else if (member_ == Member::blob) {
        blob_ = true;
        record_.blob = std::move(v);
      } else if (member_ == Member::maker) {
        maker_ = true;
        record_.maker = std::move(v);
      }
    } else if (depth_ == 2 && member_ == Member::origins && origins_) {
      record_.origins.push_back(std::move(v));
    }
    return true;
  }
  bool binary(Json::binary_t&) { return false; }
  bool key(Json::string_t& name) {
    if (depth_ == 1) {
      member_ = name == "kid" ? Member::kid
              : name == "origins" ? Member::origins
              : name == "created" ? Member::created
              : name == "blob" ? Member::blob
              : name == "maker" ? Member::maker
                                  : Member::other;
      // The member's value, read next, replaces any earlier one.
      forget(member_);
    }
    return true;
  }
  bool start_object(std::size_t) {
    if (depth_ == 0)
      object_ = true;
    else if (!value(false))
      return false;
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;  // a record is an object
    if (depth_ == 1 && member_ == Member::origins) {
      origins_ = true;
    } else if (!value(false)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<SessionKey> record() && {
    if (!object_ || !kid_ || !origins_ || !created_ || !blob_ || !maker_) return std::nullopt;
    record_.kid = std::move(*kid_);
    record_.created = *created_;
    return std::move(record_);
  }

 private:
  enum class Member { none, kid, origins, created, blob, maker, other };
  static constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

  // The top level must be an object, and every element of "origins" a string.
  // False only where no later event can make the text a record.
  bool value(bool isString) {
    if (depth_ == 0) return false;
    if (depth_ == 2 && member_ == Member::origins && !isString) origins_ = false;
    if (depth_ == 1 && member_ == Member::maker && !isString) maker_ = false;
    return true;
  }
  void forget(Member m) {
    switch (m) {
      case Member::kid: kid_.reset(); break;
      case Member::origins:
        origins_ = false;
        record_.origins.clear();
        break;
      case Member::created: created_.reset(); break;
      case Member::blob:
        blob_ = false;
        record_.blob.clear();
        break;
      case Member::maker:
        maker_ = true;
        record_.maker.clear();
        break;
      case Member::none:
      case Member::other: break;
    }
  }

  std::size_t depth_ = 0;
  Member member_ = Member::none;
  bool object_ = false;
  std::optional<std::string> kid_;
  bool origins_ = false;  // the last "origins" is an array, and every element so far a string
  std::optional<std::int64_t> created_;
  bool blob_ = false;
  bool maker_ = true;  // no "maker", or the last one a string
  SessionKey record_;
};

std::optional<SessionKey> readRecord(std::string_view text) {
  RecordEvents events;
  if (!walkJson(text, JsonRules{}, events)) return std::nullopt;
  return std::move(events).record();
}

// Reads a record in exactly the layout encodeRecord writes, without the JSON
// reader: {"blob":S,"created":N,"kid":S,"origins":[S,...]}, or with
// ,"maker":S before "origins", with no white
// space, N a JSON integer, and each S a plain string (printable ASCII but '"'
// and '\\', so that its value is its text). Every such text is JSON the
// reader reads the same way; any other text gives nothing and is left to the
// reader. The reader's cost is in its character-by-character lexing, and a
// blob is most of a record.
class Layout {
 public:
  explicit Layout(std::string_view text) : text_(text) {}

  std::optional<SessionKey> read() {
    SessionKey record;
    std::string_view blob, kid;
    if (!literal(R"({"blob":)") || !plain(blob) || !literal(R"(,"created":)") || !integer(record.created) ||
        !literal(R"(,"kid":)") || !plain(kid))
      return std::nullopt;
    std::string_view maker;
    if (literal(R"(,"maker":)") && !plain(maker)) return std::nullopt;
    if (!literal(R"(,"origins":[)")) return std::nullopt;
    if (!literal("]")) {
      do {
        std::string_view origin;
        if (!plain(origin)) return std::nullopt;
        record.origins.emplace_back(origin);
      } while (literal(","));
      if (!literal("]")) return std::nullopt;
    }
    if (!literal("}") || at_ != text_.size()) return std::nullopt;
    record.kid = kid;
    record.maker = maker;
    record.blob = blob;
    return record;
  }

 private:
  bool literal(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }
  bool plain(std::string_view& value) {
    const auto found = plainStringAt(text_, at_);
    if (found) value = *found;
    return found.has_value();
  }

  // -?(0|[1-9][0-9]*) within int64, as the reader would give it.
  bool integer(std::int64_t& value) {
    const bool negative = literal("-");
    const std::size_t first = at_;
    std::uint64_t magnitude = 0;
    constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(kMaxInt64) + 1;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      // Twenty digits are beyond int64 whatever they are; nineteen fit in uint64.
      if (at_ - first == 19) return false;
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(text_[at_++] - '0');
    }
    const std::size_t digits = at_ - first;
    if (digits == 0 || (digits > 1 && text_[first] == '0')) return false;
    if (magnitude > kLimit || (magnitude == kLimit && !negative)) return false;
    value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
  }

  static constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::string encodeRecord(const SessionKey& record) {
  Json object = Json::object();
  object["kid"] = record.kid;
  object["origins"] = record.origins;
  object["created"] = record.created;
  object["blob"] = record.blob;
  if (!record.maker.empty()) object["maker"] = record.maker;
  return object.dump();
}

// Every record this host writes has the layout, so a sign's read of its own
// record costs no lexing either.
std::optional<SessionKey> decodeRecord(std::string_view text) {
  if (std::optional<SessionKey> record = Layout(text).read()) return record;
  return readRecord(text);
}

}  // namespace qseal
