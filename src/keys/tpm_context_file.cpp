/*
 * Turns a saved TPM context into one flat big-endian record and back. Encoding appends the fields
 * in order, and decoding reads them at fixed offsets. A field added or moved on one side must
 * therefore change on the other, and in kHeader.
 */
#include "keys/tpm_context_file.h"

#include <cstring>

namespace qseal {
namespace {

constexpr std::uint32_t kContextMagic = 0xBADCC0DE, kContextVersion = 1;
constexpr std::size_t kHeader = 4 + 4 + 4 + 4 + 8 + 2;

void putBig(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t getBig(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

Bytes encodeContextFile(const TPMS_CONTEXT& c) {
  Bytes out;
  putBig(out, kContextMagic, 4);
  putBig(out, kContextVersion, 4);
  putBig(out, c.hierarchy, 4);
  putBig(out, c.savedHandle, 4);
  putBig(out, c.sequence, 8);
  putBig(out, c.contextBlob.size, 2);
  out.insert(out.end(), c.contextBlob.buffer, c.contextBlob.buffer + c.contextBlob.size);
  return out;
}

std::optional<TPMS_CONTEXT> decodeContextFile(const Bytes& in) {
  if (in.size() < kHeader || getBig(in.data(), 4) != kContextMagic || getBig(in.data() + 4, 4) != kContextVersion)
    return std::nullopt;
  TPMS_CONTEXT c{};
  c.hierarchy = static_cast<TPMI_RH_HIERARCHY>(getBig(in.data() + 8, 4));
  c.savedHandle = static_cast<TPMI_DH_SAVED>(getBig(in.data() + 12, 4));
  c.sequence = getBig(in.data() + 16, 8);
  const std::size_t blob = getBig(in.data() + 24, 2);
  // The length check at the top keeps this subtraction from wrapping, and the buffer bound keeps
  // the copy inside the struct. A blob of 100 bytes needs a file of exactly 26 + 100 = 126.
  if (blob > sizeof c.contextBlob.buffer || in.size() - kHeader != blob) return std::nullopt;
  c.contextBlob.size = static_cast<UINT16>(blob);
  std::memcpy(c.contextBlob.buffer, in.data() + kHeader, blob);
  return c;
}

}  // namespace qseal
