// The origin an absolute URL is addressed to, in the form the proof guard
// compares with a key's origins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qseal {

struct UrlTarget {
  // scheme "://" host [":" port]: the host as written (an IP literal in its
  // brackets), the port without leading zeros, an empty port left out.
  std::string origin;
  // True when the URL carries a query or a fragment, even an empty one.
  bool queryOrFragment = false;
};

// Nothing unless `url` is an RFC 3986 URI with a scheme and a host.
std::optional<UrlTarget> targetOf(std::string_view url);

}  // namespace qseal
