// The TPM commands in a trace that libtss2-tcti-pcap writes (TCTI_PCAP_FILE),
// for tests that count what an operation sends.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qseal::testing {

// The commands from byte `offset` of the trace on, by name ("Load", "Sign";
// "0x..." for one not named here), with "connect" where a TCTI was opened
// (each opening starts a section of its own). Advances offset past them.
std::vector<std::string> tpmCommandsSince(const std::string& trace, std::size_t& offset);

}  // namespace qseal::testing
