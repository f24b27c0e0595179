// walkJson and readJson on arbitrary bytes. The first byte picks a depth
// limit, the rest is the text. Each rule may only narrow or widen what
// nlohmann's own reader accepts in the way it promises; anything else, an
// exception or a crash is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "strict_json.h"

namespace {

using Json = nlohmann::json;

// The deepest nesting of a text that is known to be JSON.
std::size_t depthOf(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t limit = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using qseal::JsonRules;

  const std::optional<Json> plain = qseal::readJson(text);
  const std::optional<Json> huge = qseal::readJson(text, JsonRules{.hugeNumbersAsNull = true});
  const std::optional<Json> exact = qseal::readJson(text, JsonRules{.exactWholeNumbers = true});
  const std::optional<Json> bounded = qseal::readJson(text, JsonRules{.maxDepth = limit});
  const std::optional<Json> noMark = qseal::readJson(text, JsonRules{.byteOrderMark = false});

  if (text.find('\0') != std::string_view::npos) {
    check(!plain && !huge && !exact && !bounded && !noMark);
    return 0;
  }
  // With no zero byte in it, the text is read exactly as nlohmann reads it.
  const Json reference = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  check(plain.has_value() == !reference.is_discarded());
  if (!plain) {
    // Only a number beyond double can make a refused text readable.
    check(!exact);
    return 0;
  }
  check(*plain == reference);
  check(huge && *huge == *plain);
  // An exact whole number compares equal to the double the reader made of
  // the same written value: both are that value, correctly rounded.
  check(exact && *exact == *plain);
  check(bounded.has_value() == (depthOf(text) <= limit));
  if (bounded) check(*bounded == *plain);
  check(noMark.has_value() == !text.starts_with("\xEF\xBB\xBF"));
  return 0;
}
