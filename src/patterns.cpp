/*
 * Decides whether a text is an acceptable origin or base64url string, using plain ASCII
 * comparisons that no locale can alter. Origins are matched by cutting recognised pieces off the
 * front until only an optional port may remain.
 */
#include "patterns.h"

namespace qseal {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isB64url(char c) {
  return isDigit(c) || isLower(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// A failed match leaves the text untouched, so callers can try alternatives in turn.
bool eat(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The optional ":" and one to five digits that end an origin.
bool isPortSuffix(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  if (rest.empty() || rest.size() > 5) return false;
  // Digits are counted, not valued: ":99999" passes.
  for (char c : rest)
    if (!isDigit(c)) return false;
  return true;
}

}  // namespace

bool isOrigin(std::string_view text) {
  if (eat(text, "https://")) {
    std::size_t n = 0;
    while (n < text.size() && (isLower(text[n]) || isDigit(text[n]) || text[n] == '.' || text[n] == '-')) ++n;
    return n > 0 && isPortSuffix(text.substr(n));
  }
  if (eat(text, "http://")) return (eat(text, "localhost") || eat(text, "127.0.0.1")) && isPortSuffix(text);
  return false;
}

bool isKid(std::string_view text) {
  return text.size() >= 16 && text.size() <= 64 && isB64urlText(text);
}

bool isB64urlText(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isB64url(c)) return false;
  return true;
}

}  // namespace qseal
