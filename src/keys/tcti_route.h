// One reading of a TCTI configuration string, as tpm2-tss's loader takes
// it: which TCTI (by short name, library file or path), the pcap: layers in
// front of it, and what its own configuration names. Pure: touches nothing.
// The loader, the sandbox's plan and the mapping of the TCTI's libraries all
// read a configuration through it, so that they cannot disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qseal {

struct TctiRoute {
  enum class Kind {
    device,      // a TPM character device
    unixSocket,  // swtpm or mssim over a Unix socket ("path=")
    tcp,         // swtpm or mssim over TCP (their default)
    tabrmd,      // tpm2-abrmd over D-Bus
    runsPrograms,  // cmd: starts a program at each start
    unknown,     // any other TCTI (libtpms, a library of its own)
  };
  // How each wait for an answer can be bounded: by the TCTI's own timeout
  // (tabrmd, device), by waiting first on the socket it answers on (swtpm,
  // mssim), or not at all (the rest).
  enum class Wait { timeout, socket, unbounded };

  Kind kind = Kind::unknown;
  std::string name;     // the TCTI's short name ("swtpm"); empty for none
  std::string library;  // as the loader asks for it: "libtss2-tcti-swtpm.so.0", or the file or path named
  std::string conf;     // its own configuration, after the first ':'
  // The libraries of every layer, pcap's first, as the loader asks for them.
  std::vector<std::string> libraries;
  int pcapLayers = 0;
  // The first layer (a pcap: wrapper, else the TCTI): whether it was named
  // by its short name, and the configuration the loader hands it (none
  // without a ':').
  bool firstByShortName = false;
  std::optional<std::string> firstConf;
  std::string deviceNode;           // device: the node (the TCTI's own default /dev/tpm0)
  std::string socketPath;           // unixSocket: the socket ("path=")
  std::optional<std::uint16_t> port;  // tcp: the command port (2321 unless named); none when unreadable
  bool sessionBus = false;          // tabrmd: "bus_type=session"
  bool behindResourceManager = false;  // tabrmd, a /dev/tpmrmN node
  bool keepsChannel = false;        // mssim and tabrmd keep the sockets their start opened
  Wait wait = Wait::unbounded;
  // A local path that must exist for the TPM to be there (the device node,
  // the socket); empty when the route names none.
  std::string endpoint;
};

TctiRoute parseTcti(std::string_view tcti);

// The route's kind in one word, as the host's --sandbox-plan prints it.
const char* routeWord(TctiRoute::Kind kind);

}  // namespace qseal
