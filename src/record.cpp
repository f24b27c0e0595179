#include "record.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "strict_json.h"

namespace qseal {
namespace {

using Json = nlohmann::json;

// A JSON integer that fits in int64; the reader keeps every non-negative
// integer as unsigned, and anything with a fraction or exponent as a double.
std::optional<std::int64_t> int64Of(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::string encodeRecord(const SessionKey& record) {
  Json object = Json::object();
  object["kid"] = record.kid;
  object["origins"] = record.origins;
  object["created"] = record.created;
  object["blob"] = record.blob;
  return object.dump();
}

std::optional<SessionKey> decodeRecord(std::string_view text) {
  const std::optional<Json> read = readJson(text);
  if (!read || !read->is_object()) return std::nullopt;
  const Json& object = *read;

  const auto kid = object.find("kid");
  const auto origins = object.find("origins");
  const auto created = object.find("created");
  const auto blob = object.find("blob");
  const auto end = object.end();
  if (kid == end || origins == end || created == end || blob == end) return std::nullopt;
  if (!kid->is_string() || !blob->is_string() || !origins->is_array()) return std::nullopt;
  const std::optional<std::int64_t> millis = int64Of(*created);
  if (!millis) return std::nullopt;

  SessionKey record;
  record.kid = kid->get<std::string>();
  record.origins.reserve(origins->size());
  for (const Json& origin : *origins) {
    if (!origin.is_string()) return std::nullopt;
    record.origins.push_back(origin.get<std::string>());
  }
  record.created = *millis;
  record.blob = blob->get<std::string>();
  return record;
}

}  // namespace qseal
