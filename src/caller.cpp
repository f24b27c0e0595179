/*
 * Decides from the shape of the command line which browser extension started the host. The
 * argc/argv form drops the program's path and passes views of the rest to the span form, which
 * tries the Chromium shape first, then the Firefox one. The name is copied into the result, so it
 * doesn't depend on the arguments' storage.
 */
#include "caller.h"

#include <vector>

namespace qseal {
namespace {

bool isChromiumId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (c < 'a' || c > 'p') return false;
  return true;
}

// True for empty text; isGuidId passes only pieces of fixed length.
bool isHex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// {8-4-4-4-12 hex digits}, as Firefox accepts it.
bool isGuidId(std::string_view id) {
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  // Without the braces 36 characters remain, 32 digits and 4 dashes, so the groups start at 0, 9,
  // 14, 19 and 24.
  const std::string_view inner = id.substr(1, 36);
  for (std::size_t dash : {8u, 13u, 18u, 23u})
    if (inner[dash] != '-') return false;
  return isHex(inner.substr(0, 8)) && isHex(inner.substr(9, 4)) && isHex(inner.substr(14, 4)) &&
         isHex(inner.substr(19, 4)) && isHex(inner.substr(24, 12));
}

bool isEmailIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// [a-z0-9-._]*@[a-z0-9-._]+ without regard to case: Firefox's own rule.
bool isEmailId(std::string_view id) {
  // Only the first "@" is exempt from the character check, so a second one refuses the text. "@x"
  // passes, "x@" does not.
  const std::size_t at = id.find('@');
  if (at == std::string_view::npos || at + 1 == id.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i)
    if (i != at && !isEmailIdChar(id[i])) return false;
  return true;
}

constexpr std::string_view kChromiumScheme = "chrome-extension://";

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::optional<Caller> callerFromArguments(std::span<const std::string_view> args) {
  if (args.empty()) return std::nullopt;
  const std::string_view first = args[0];
  // The 33 is the ID's 32 letters and the closing slash; an exact length leaves no room for a path
  // after it.
  if (first.starts_with(kChromiumScheme) && first.size() == kChromiumScheme.size() + 33 && first.back() == '/' &&
      isChromiumId(first.substr(kChromiumScheme.size(), 32)))
    return Caller{Caller::Browser::chromium, std::string(first)};
  // Firefox passes the manifest it read by its full path.
  if (args.size() >= 2 && first.starts_with("/") && endsWith(first, ".json") &&
      (isGuidId(args[1]) || isEmailId(args[1])))
    return Caller{Caller::Browser::firefox, std::string(args[1])};
  return std::nullopt;
}

std::optional<Caller> callerFromArguments(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return callerFromArguments(args);
}

}  // namespace qseal
