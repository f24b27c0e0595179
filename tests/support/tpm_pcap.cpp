/*
 * Walks the blocks of a capture from the caller's offset and lists the TPM commands they carry.
 * Each call rereads the whole file but leaves the offset at the first incomplete block, so
 * repeated calls report each block once. Block framing is read in native byte order, packet
 * contents in big-endian.
 */
#include "support/tpm_pcap.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace qseal::testing {
namespace {

std::uint32_t big32(const std::string& b, std::size_t at) {
  // Without the uint8_t casts a signed char of 0x80 or more would sign-extend over the higher
  // bytes.
  return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint8_t(b[at + 3]);
}

std::uint32_t native32(const std::string& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace

// pcapng blocks in the writer's byte order; each enhanced packet block holds
// an IPv4 header (20 bytes) and a TCP header (20 bytes) before the TPM's
// bytes, with the TPM on port 2321.
std::vector<std::string> tpmCommandsSince(const std::string& trace, std::size_t& offset) {
  static const std::map<std::uint32_t, std::string> names = {
      {0x120, "EvictControl"}, {0x131, "CreatePrimary"}, {0x153, "Create"},       {0x157, "Load"},
      {0x15D, "Sign"},         {0x161, "ContextLoad"},   {0x162, "ContextSave"},  {0x165, "FlushContext"},
      {0x173, "ReadPublic"},   {0x17A, "GetCapability"}, {0x17B, "GetRandom"},   {0x147, "ActivateCredential"},
      {0x148, "Certify"},      {0x14E, "NV_Read"},       {0x151, "PolicySecret"}, {0x169, "NV_ReadPublic"},
      {0x176, "StartAuthSession"}};
  std::ifstream in(trace, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> out;
  std::size_t at = offset;
  while (at + 12 <= file.size()) {
    const std::uint32_t type = native32(file, at), length = native32(file, at + 4);
    // A zero length would loop forever; a block cut off at the end waits for the next call.
    if (length < 12 || at + length > file.size()) break;
    if (type == 0x0A0D0D0A) out.push_back("connect");
    const std::size_t packet = at + 28;
    // 50 is 40 bytes of headers plus the 10-byte command header, whose code fills bytes 6 to 9.
    if (type == 6 && packet + 50 <= at + length) {
      // Destination port, at 20 + 2: responses carry 2321 as their source and are skipped.
      const unsigned port = (std::uint8_t(file[packet + 22]) << 8) | std::uint8_t(file[packet + 23]);
      if (port == 2321) {
        const std::uint32_t code = big32(file, packet + 40 + 6);
        auto name = names.find(code);
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
        out.push_back(name != names.end() ? name->second : hex);
      }
    }
    at += length;
  }
  offset = at;
  return out;
}

}  // namespace qseal::testing
