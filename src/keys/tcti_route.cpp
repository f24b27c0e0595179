/*
 * Works out from a TCTI configuration string alone which libraries would be loaded and how the TPM
 * is reached, without opening anything. parseTcti peels leading pcap layers off the string, then
 * sets the route's fields by the short name of the layer beneath. The helpers normalize names,
 * build library file names and read ports.
 */
#include "keys/tcti_route.h"

namespace qseal {
namespace {

// The short name of a layer's TCTI: the loader takes "swtpm",
// "libtss2-tcti-swtpm.so.0" and a path to that library alike.
std::string shortNameOf(std::string_view layer) {
  // Cut at the colon first, so slashes in the configuration part are not taken for a library path.
  // For "/usr/lib/libtss2-tcti-swtpm.so.0:port=2321" the steps leave "swtpm".
  std::string_view name = layer.substr(0, layer.find(':'));
  const std::size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.starts_with("libtss2-tcti-")) name = name.substr(13);
  const std::size_t so = name.find(".so");
  if (so != std::string_view::npos) name = name.substr(0, so);
  return std::string(name);
}

// A short name is one the loader turns into its library's file name; a
// file or path it opens as written.
bool isShortName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  // A dot, slash, underscore or capital letter makes the name a file name, which libraryOf keeps
  // unchanged.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string libraryOf(std::string_view layer) {
  const std::string_view name = layer.substr(0, layer.find(':'));
  return isShortName(name) ? "libtss2-tcti-" + std::string(name) + ".so.0" : std::string(name);
}

std::optional<std::uint16_t> portOf(std::string_view text) {
  // Five digits at most keep the value below 100000, so the sum cannot overflow. "65535" passes,
  // while "65536", "0" and "23a" give no port.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The swtpm and mssim TCTIs take "key=value" pairs, or the older
// "tcp://host:port"; both default to port 2321 on localhost.
void readSimulator(std::string_view conf, TctiRoute& route) {
  route.kind = TctiRoute::Kind::tcp;
  route.port = 2321;
  if (conf.starts_with("tcp://")) {
    const std::size_t colon = conf.find_last_of(':');
    if (colon > 5) route.port = portOf(conf.substr(colon + 1));
    return;
  }
  std::string_view rest = conf;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // A path turns the route into a Unix socket wherever it stands in the list. Unknown keys are
    // skipped, and a repeated key takes its last value.
    if (pair.starts_with("path=")) {
      route.kind = TctiRoute::Kind::unixSocket;
      route.socketPath = std::string(pair.substr(5));
    }
    if (pair.starts_with("port=")) route.port = portOf(pair.substr(5));
  }
  // Done after the loop, because a port may come before or after the path and means nothing for a
  // socket.
  if (route.kind == TctiRoute::Kind::unixSocket) route.port.reset();
}

}  // namespace

TctiRoute parseTcti(std::string_view tcti) {
  TctiRoute route;
  std::string_view rest = tcti;
  const std::size_t firstColon = tcti.find(':');
  route.firstByShortName = isShortName(tcti.substr(0, firstColon));
  if (firstColon != std::string_view::npos) route.firstConf = std::string(tcti.substr(firstColon + 1));
  // Each round drops one layer: "pcap:device:/dev/tpmrm0" records the pcap library, counts one
  // layer and goes on with "device:/dev/tpmrm0". A last layer without a colon leaves rest empty,
  // which ends the loop.
  while (shortNameOf(rest) == "pcap") {
    route.libraries.push_back(libraryOf(rest));
    ++route.pcapLayers;
    const std::size_t colon = rest.find(':');
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  // An empty string, or one of pcap layers only, names no transport, so the kind keeps its
  // default.
  if (rest.empty()) return route;
  const std::size_t colon = rest.find(':');
  route.name = shortNameOf(rest);
  route.library = libraryOf(rest);
  route.libraries.push_back(route.library);
  route.conf = colon == std::string_view::npos ? "" : std::string(rest.substr(colon + 1));
  if (route.name == "device") {
    route.kind = TctiRoute::Kind::device;
    route.deviceNode = route.conf.empty() ? "/dev/tpm0" : route.conf;
    const std::size_t slash = route.deviceNode.find_last_of('/');
    // Only the last path component counts: "/dev/tpmrm0" gives "tpmrm0" and is behind the resource
    // manager, "/dev/tpm0" is not. A name without a slash is tested whole.
    route.behindResourceManager = route.deviceNode.substr(slash == std::string::npos ? 0 : slash + 1).starts_with("tpmrm");
    route.wait = TctiRoute::Wait::timeout;
    route.endpoint = route.deviceNode;
  } else if (route.name == "swtpm" || route.name == "mssim") {
    readSimulator(route.conf, route);
    route.keepsChannel = route.name == "mssim";
    route.wait = TctiRoute::Wait::socket;
    route.endpoint = route.socketPath;
  } else if (route.name == "tabrmd") {
    route.kind = TctiRoute::Kind::tabrmd;
    route.sessionBus = route.conf.find("bus_type=session") != std::string::npos;
    route.behindResourceManager = true;
    route.keepsChannel = true;
    route.wait = TctiRoute::Wait::timeout;
  } else if (route.name == "cmd") {
    route.kind = TctiRoute::Kind::runsPrograms;
  }
  return route;
}

const char* routeWord(TctiRoute::Kind kind) {
  switch (kind) {
    case TctiRoute::Kind::device: return "device";
    case TctiRoute::Kind::unixSocket: return "unix-socket";
    case TctiRoute::Kind::tcp: return "tcp";
    case TctiRoute::Kind::tabrmd: return "tabrmd";
    case TctiRoute::Kind::runsPrograms: return "cmd";
    case TctiRoute::Kind::unknown: return "unknown";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks its word.
  return "unknown";
}

}  // namespace qseal
