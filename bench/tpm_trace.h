// TPM commands as a trace shows them: the pcapng files that
// libtss2-tcti-pcap writes (TCTI_PCAP_FILE), decoded to commands and their
// answers; and what the Linux kernel's resource manager (/dev/tpmrm0) would
// send to the TPM for one process's commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qseal::bench {

// One command and, when the trace holds it, its answer.
struct TpmExchange {
  std::uint32_t code = 0;
  std::vector<std::uint32_t> handles;  // the command's handle area
  // Where, in the trace file, the packet that starts the command begins:
  // a trace read while its writer runs is cut up by file sizes.
  std::size_t offset = 0;
  // Which TCTI connection sent it: the pcap TCTI starts a section of the
  // file each time one is opened, and a resource manager forgets all that a
  // closed connection held.
  std::size_t connection = 0;
  bool answered = false;
  std::uint32_t rc = 0;
  std::optional<std::uint32_t> created;  // the answer's handle area, on success
};

struct TraceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The exchanges of a whole trace, in order. Throws TraceError on a file that
// is not such a trace, or a command this decoder has no entry for.
std::vector<TpmExchange> decodeTpmTrace(const std::vector<std::uint8_t>& file);

// Those whose command starts in [from, to).
std::vector<TpmExchange> sliceOf(const std::vector<TpmExchange>& all, std::size_t from, std::size_t to);

// "Sign", "FlushContext", ...; "0x..." for a code not in the table.
std::string commandName(std::uint32_t code);

// The kernel's rule (drivers/char/tpm/tpm2-space.c), for one connection (an
// open of /dev/tpmrm0; closing it frees what it held at no cost): before
// each command a ContextLoad for every object (and session) it holds; the
// command, its handles translated (FlushContext and ContextSave included);
// after it, ContextSave and FlushContext of every object held, a new one
// the command returned included; an object the command flushed costs one
// ContextSave that fails. A command naming a transient handle the process
// does not hold is refused before it reaches the TPM (after the loads, and
// a flush of what they loaded). At most three objects: a fourth is flushed
// at once and the command fails.
class KernelSpace {
 public:
  // The commands the TPM receives for this one (the process's own commands
  // in the order they were sent).
  std::vector<std::uint32_t> forward(const TpmExchange& exchange);
  std::size_t objectsHeld() const { return objects_.size(); }

 private:
  std::vector<std::uint32_t> objects_;  // the process's handles for them
  std::vector<std::uint32_t> sessions_;
};

// What the TPM receives for each exchange of a trace, in order: one space per
// connection.
std::vector<std::vector<std::uint32_t>> kernelModel(const std::vector<TpmExchange>& trace);

// Counts by name in order of first appearance: "Load, Sign ×2".
std::string describe(const std::vector<std::uint32_t>& codes);

}  // namespace qseal::bench
