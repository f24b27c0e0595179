/*
 * Turns the bytes of a pcapng capture into TPM commands paired with their answers, then works out
 * from those what the kernel's resource manager would send. decodeTpmTrace walks the blocks, sorts
 * TCP payloads into two byte streams by destination port, and cuts each stream into messages by
 * the size in the TPM header. kernelModel replays the resulting exchanges through a KernelSpace,
 * whose held objects and sessions carry over from one command to the next, so it needs a whole
 * trace from its start and in order. Slices are therefore taken by file offset after the replay,
 * not before it.
 */
#include "tpm_trace.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace qseal::bench {
namespace {

// A TPM command doesn't say how many handles follow its header, and an answer doesn't say whether
// it starts with one, so both facts have to come from this table.
struct CommandInfo {
  std::uint32_t code;
  const char* name;
  unsigned handles;   // in the command's handle area
  bool returnsHandle;
};

// From the TPM 2.0 command tables; the kernel gives FlushContext one handle
// where the TPM reports none, so it is translated like any other.
constexpr std::array<CommandInfo, 34> kCommands = {{
    {0x120, "EvictControl", 2, false},     {0x121, "HierarchyControl", 1, false},
    {0x126, "Clear", 1, false},            {0x131, "CreatePrimary", 1, true},
    {0x143, "SelfTest", 0, false},         {0x144, "Startup", 0, false},
    {0x145, "Shutdown", 0, false},         {0x146, "StirRandom", 0, false},
    {0x147, "ActivateCredential", 2, false}, {0x148, "Certify", 2, false},
    {0x14E, "NV_Read", 2, false},          {0x150, "ObjectChangeAuth", 2, false},
    {0x151, "PolicySecret", 2, false},     {0x153, "Create", 1, false},
    {0x156, "Import", 1, false},           {0x157, "Load", 1, true},
    {0x15D, "Sign", 1, false},             {0x15E, "Unseal", 1, false},
    {0x161, "ContextLoad", 0, true},       {0x162, "ContextSave", 1, false},
    {0x165, "FlushContext", 1, false},     {0x167, "LoadExternal", 0, true},
    {0x169, "NV_ReadPublic", 1, false},    {0x173, "ReadPublic", 1, false},
    {0x176, "StartAuthSession", 2, true},  {0x177, "VerifySignature", 1, false},
    {0x17A, "GetCapability", 0, false},    {0x17B, "GetRandom", 0, false},
    {0x17C, "GetTestResult", 0, false},    {0x17D, "Hash", 0, false},
    {0x17E, "PCR_Read", 0, false},         {0x181, "ReadClock", 0, false},
    {0x18A, "TestParms", 0, false},        {0x191, "CreateLoaded", 1, true},
}};

// Null for a code without an entry: commandName then falls back to hex, while decodeTpmTrace
// throws, since it couldn't tell handles from parameters.
const CommandInfo* infoOf(std::uint32_t code) {
  for (const CommandInfo& c : kCommands)
    if (c.code == code) return &c;
  return nullptr;
}

constexpr std::uint16_t kTpmPort = 2321;  // the port the pcap TCTI gives the TPM's side
constexpr std::uint32_t kTransient = 0x80000000, kHmacSession = 0x02000000, kPolicySession = 0x03000000;

// pcapng block fields are little-endian here, while the TCP and TPM fields inside packets are
// big-endian, hence be16 and be32.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (at + 4 > b.size()) throw TraceError("trace cut short");
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b.at(at)) << 24 | std::uint32_t(b.at(at + 1)) << 16 | std::uint32_t(b.at(at + 2)) << 8 |
         b.at(at + 3);
}

std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) << 8 | b.at(at + 1));
}

// One direction of the conversation, reassembled: TPM messages carry their
// own size, so a message split over packets (or packets holding several)
// decodes the same.
struct Stream {
  struct Start {
    // `position` counts bytes in the reassembled stream, `fileOffset` bytes in the capture file.
    // The two differ by all the block, IP and TCP headers.
    std::size_t position, fileOffset, section;
  };
  std::vector<std::uint8_t> bytes;
  std::vector<Start> starts;
  std::size_t used = 0;

  void append(const std::uint8_t* p, std::size_t n, std::size_t fileOffset, std::size_t section) {
    starts.push_back({bytes.size(), fileOffset, section});
    bytes.insert(bytes.end(), p, p + n);
  }
  Start startOf(std::size_t position) const {
    Start found{0, 0, 0};
    // The last match wins: a packet without payload shares its position with the next packet, and
    // the later one is the one that holds the byte.
    for (const Start& s : starts)
      if (s.position <= position) found = s;
    return found;
  }
  // The next whole message, if there is one.
  std::optional<std::vector<std::uint8_t>> next(Start* where) {
    // A TPM header is 10 bytes: a 2-byte tag, a 4-byte size that includes the header, and a 4-byte
    // command or response code.
    if (bytes.size() - used < 10) return std::nullopt;
    const std::uint32_t size = be32(bytes, used + 2);
    // A size of 0 would otherwise leave `used` where it is and return empty messages forever.
    if (size < 10) throw TraceError("TPM message shorter than its header");
    // An incomplete message at the end stays unread, so a trace cut off there yields one exchange
    // fewer, or one without an answer.
    if (bytes.size() - used < size) return std::nullopt;
    if (where) *where = startOf(used);
    std::vector<std::uint8_t> out(bytes.begin() + used, bytes.begin() + used + size);
    used += size;
    return out;
  }
};

}  // namespace

std::string commandName(std::uint32_t code) {
  if (const CommandInfo* c = infoOf(code)) return c->name;
  char text[16];
  std::snprintf(text, sizeof text, "0x%03X", code);
  return text;
}

std::vector<TpmExchange> decodeTpmTrace(const std::vector<std::uint8_t>& file) {
  Stream toTpm, fromTpm;
  std::size_t at = 0, sections = 0;
  while (at < file.size()) {
    const std::uint32_t type = le32(file, at), length = le32(file, at + 4);
    // The length covers the whole block, so the minimum of 12 also guarantees that the loop
    // advances.
    if (length < 12 || length % 4 != 0 || at + length > file.size()) throw TraceError("bad pcapng block");
    if (type == 0x0A0D0D0A) {
      if (le32(file, at + 8) != 0x1A2B3C4D) throw TraceError("not a little-endian pcapng section");
      ++sections;
    } else if (sections == 0) {
      throw TraceError("no pcapng section header");
    } else if (type == 6) {  // enhanced packet: IPv4, TCP, then the TPM bytes
      const std::uint32_t captured = le32(file, at + 20);
      const std::size_t data = at + 28;
      // At least 40 captured bytes leave room for the smallest IPv4 and TCP headers, 20 each.
      if (data + captured > at + length || captured < 40) throw TraceError("bad packet block");
      // The low four bits give the header length in 32-bit words: 0x45 means 5 words, or 20 bytes.
      const std::size_t ip = (file[data] & 0x0F) * 4u;
      if ((file[data] >> 4) != 4 || ip + 20 > captured) throw TraceError("not an IPv4 packet");
      const std::size_t tcp = data + ip;
      const std::size_t tcpLength = (file[tcp + 12] >> 4) * 4u;
      const std::size_t payload = tcp + tcpLength;
      if (payload > data + captured) throw TraceError("bad TCP header");
      // Offset 2 of the TCP header is the destination port; packets to any other port count as
      // answers.
      Stream& s = be16(file, tcp + 2) == kTpmPort ? toTpm : fromTpm;
      // Sections are counted from 1 as their headers pass, so the first connection gets number 0.
      s.append(file.data() + payload, data + captured - payload, at, sections - 1);
    }
    at += length;
  }
  std::vector<TpmExchange> out;
  Stream::Start where{0, 0, 0};
  while (auto command = toTpm.next(&where)) {
    TpmExchange e;
    e.code = be32(*command, 6);
    e.offset = where.fileOffset;
    e.connection = where.section;
    const CommandInfo* info = infoOf(e.code);
    if (!info) throw TraceError("no entry for command " + commandName(e.code));
    for (unsigned i = 0; i < info->handles && 10 + 4 * i + 4 <= command->size(); ++i)
      e.handles.push_back(be32(*command, 10 + 4 * i));
    // The nth command is paired with the nth answer, which holds because a TPM connection carries
    // one command at a time.
    if (auto answer = fromTpm.next(nullptr)) {
      e.answered = true;
      e.rc = be32(*answer, 6);
      // The returned handle sits right after the 10-byte header; an error answer has none.
      if (e.rc == 0 && info->returnsHandle && answer->size() >= 14) e.created = be32(*answer, 10);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Only the command's start decides, so adjoining ranges never share an exchange, and an answer
// recorded past `to` still belongs to its command.
std::vector<TpmExchange> sliceOf(const std::vector<TpmExchange>& all, std::size_t from, std::size_t to) {
  std::vector<TpmExchange> out;
  for (const TpmExchange& e : all)
    if (e.offset >= from && e.offset < to) out.push_back(e);
  return out;
}

// With one object held, a Sign becomes ContextLoad, Sign, ContextSave, FlushContext: 4 commands. A
// Load that adds a second object becomes ContextLoad, Load, then ContextSave and FlushContext
// twice: 6.
std::vector<std::uint32_t> KernelSpace::forward(const TpmExchange& e) {
  const std::uint32_t contextLoad = 0x161, contextSave = 0x162, flush = 0x165;
  std::vector<std::uint32_t> sent;
  for (std::size_t i = 0; i < objects_.size() + sessions_.size(); ++i) sent.push_back(contextLoad);
  for (std::uint32_t h : e.handles) {
    // Only transient handles are checked; persistent ones (0x81...) and hierarchies pass as they
    // are. The early return leaves the held objects and sessions unchanged.
    if ((h & 0xFF000000) == kTransient && std::find(objects_.begin(), objects_.end(), h) == objects_.end()) {
      // Refused unmapped: what was loaded for it is flushed again.
      for (std::size_t i = 0; i < objects_.size(); ++i) sent.push_back(flush);
      return sent;
    }
  }
  sent.push_back(e.code);
  std::optional<std::uint32_t> flushed;
  // A FlushContext that failed leaves its object held, so it goes on costing commands.
  if (e.code == flush && !e.handles.empty() && e.rc == 0) flushed = e.handles[0];
  if (e.created) {
    const std::uint32_t type = *e.created & 0xFF000000;
    if (type == kTransient) {
      if (objects_.size() == 3) {
        sent.push_back(flush);
      } else {
        // Added before the save loop below, so a new object is already saved and flushed after the
        // command that made it.
        objects_.push_back(*e.created);
      }
    } else if (type == kHmacSession || type == kPolicySession) {
      sessions_.push_back(*e.created);
    }
  }
  std::vector<std::uint32_t> kept;
  for (std::uint32_t h : objects_) {
    sent.push_back(contextSave);
    if (flushed && h == *flushed) continue;  // that ContextSave fails with TPM_RC_REFERENCE_H0
    sent.push_back(flush);
    kept.push_back(h);
  }
  objects_ = kept;
  // Sessions are saved, never flushed; a flushed one's save fails and it is forgotten.
  for (std::size_t i = 0; i < sessions_.size(); ++i) sent.push_back(contextSave);
  // Erased only after the loop above, so that the flushed session's failing save is still counted.
  if (flushed) sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), *flushed), sessions_.end());
  return sent;
}

std::vector<std::vector<std::uint32_t>> kernelModel(const std::vector<TpmExchange>& trace) {
  std::vector<std::vector<std::uint32_t>> out;
  KernelSpace space;
  std::size_t connection = 0;
  for (const TpmExchange& e : trace) {
    // Sections only move forward in a trace, so comparing with the previous exchange is enough to
    // start each connection with nothing held.
    if (e.connection != connection) space = KernelSpace();
    connection = e.connection;
    out.push_back(space.forward(e));
  }
  return out;
}

std::string describe(const std::vector<std::uint32_t>& codes) {
  // A vector rather than a map, since a map would sort by code and lose the order of first
  // appearance.
  std::vector<std::pair<std::uint32_t, int>> counts;
  for (std::uint32_t c : codes) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& p) { return p.first == c; });
    if (it == counts.end()) counts.emplace_back(c, 1);
    else ++it->second;
  }
  std::string out;
  for (const auto& [code, n] : counts) {
    if (!out.empty()) out += ", ";
    out += commandName(code);
    if (n > 1) out += " \u00d7" + std::to_string(n);
  }
  return out.empty() ? "none" : out;
}

}  // namespace qseal::bench
