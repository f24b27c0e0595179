#include "url_origin.h"

#include <uriparser/Uri.h>

namespace qseal {
namespace {

std::string_view rangeText(const UriTextRangeA& range) {
  if (range.first == nullptr) return {};
  return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

}  // namespace

std::optional<UrlTarget> targetOf(std::string_view url) {
  UriUriA uri;
  const char* errorAt = nullptr;
  if (uriParseSingleUriExA(&uri, url.data(), url.data() + url.size(), &errorAt) != URI_SUCCESS)
    return std::nullopt;
  struct Release {
    UriUriA* uri;
    ~Release() { uriFreeUriMembersA(uri); }
  } release{&uri};

  const std::string_view scheme = rangeText(uri.scheme);
  const std::string_view host = rangeText(uri.hostText);
  if (scheme.empty() || host.empty()) return std::nullopt;
  UrlTarget target;
  target.origin.append(scheme).append("://");
  // The parser drops the brackets of an IP literal; without them the literal
  // "[v1.example.com]" would give the origin of the host v1.example.com.
  const bool literal = uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr;
  if (literal) target.origin += '[';
  target.origin.append(host);
  if (literal) target.origin += ']';
  // An empty port is no port (RFC 3986 section 6.2.3). The port stays text,
  // so twenty digits are simply no match rather than an overflow.
  std::string_view port = rangeText(uri.portText);
  if (!port.empty()) {
    const std::size_t significant = port.find_first_not_of('0');
    port = significant == std::string_view::npos ? std::string_view("0") : port.substr(significant);
    target.origin.append(":").append(port);
  }
  // uriparser gives an empty, non-null range for a bare "?" or "#".
  target.queryOrFragment = uri.query.first != nullptr || uri.fragment.first != nullptr;
  return target;
}

}  // namespace qseal
