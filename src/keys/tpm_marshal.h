// TPM structures to and from their canonical bytes, through tss2-mu.
#pragma once

#include <tss2/tss2_mu.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "keys/key_service.h"

namespace qseal {

template <typename T, TSS2_RC (*Marshal)(const T*, std::uint8_t*, std::size_t, std::size_t*)>
Bytes marshal(const T& value) {
  Bytes out(sizeof(T) + 16);
  // tss2-mu takes this as the offset to start at and moves it past what it wrote, so it must begin
  // at zero.
  std::size_t used = 0;
  if (Marshal(&value, out.data(), out.size(), &used) != TSS2_RC_SUCCESS) throw KeyServiceError("TPM marshalling");
  out.resize(used);
  return out;
}

// Strict: the bytes must be exactly the canonical marshalling of a value.
template <typename T, TSS2_RC (*Unmarshal)(const std::uint8_t*, std::size_t, std::size_t*, T*),
          TSS2_RC (*Marshal)(const T*, std::uint8_t*, std::size_t, std::size_t*)>
std::optional<T> unmarshalExactly(const Bytes& bytes) {
  T value{};
  std::size_t used = 0;
  // Unmarshal stops once the value is complete, so leftover bytes show up only as used falling
  // short of the size.
  if (Unmarshal(bytes.data(), bytes.size(), &used, &value) != TSS2_RC_SUCCESS || used != bytes.size())
    return std::nullopt;
  try {
    // Writing the value back and comparing catches input that reads successfully but isn't in the
    // form marshal gives.
    if (marshal<T, Marshal>(value) != bytes) return std::nullopt;
  } catch (const KeyServiceError&) {
    return std::nullopt;
  }
  return value;
}

// A failure here or in marshalPrivate throws KeyServiceError, while the two unmarshal functions
// below turn it into an empty result.
inline Bytes marshalPublic(const TPM2B_PUBLIC& p) { return marshal<TPM2B_PUBLIC, Tss2_MU_TPM2B_PUBLIC_Marshal>(p); }
inline Bytes marshalPrivate(const TPM2B_PRIVATE& p) {
  return marshal<TPM2B_PRIVATE, Tss2_MU_TPM2B_PRIVATE_Marshal>(p);
}
inline std::optional<TPM2B_PUBLIC> unmarshalPublic(const Bytes& b) {
  return unmarshalExactly<TPM2B_PUBLIC, Tss2_MU_TPM2B_PUBLIC_Unmarshal, Tss2_MU_TPM2B_PUBLIC_Marshal>(b);
}
inline std::optional<TPM2B_PRIVATE> unmarshalPrivate(const Bytes& b) {
  return unmarshalExactly<TPM2B_PRIVATE, Tss2_MU_TPM2B_PRIVATE_Unmarshal, Tss2_MU_TPM2B_PRIVATE_Marshal>(b);
}

}  // namespace qseal
