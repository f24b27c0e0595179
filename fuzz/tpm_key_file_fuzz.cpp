// The TSS2 PRIVATE KEY parser on arbitrary bytes: it must never read out of
// bounds, and whatever it accepts must be exactly what the encoder writes for
// the parsed areas (minimal DER leaves one spelling per file), save the
// emptyAuth byte, which any non-zero value may fill.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "keys/tpm_key_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto key = qseal::parseTpmKeyFile(bytes);
  if (!key) return 0;
  std::vector<std::uint8_t> again = qseal::encodeTpmKeyFile(*key);
  if (again.size() != size) std::abort();
  for (std::size_t i = 0; i < size; ++i)
    if (again[i] != data[i] && !(again[i] == 0xFF && data[i] != 0 && i >= 4 && data[i - 1] == 0x01 &&
                                 data[i - 2] == 0x01 && data[i - 3] == 0x03 && data[i - 4] == 0xA0))
      std::abort();
  auto back = qseal::parseTpmKeyFile(again);
  if (!back || back->publicArea != key->publicArea || back->privateArea != key->privateArea) std::abort();
  return 0;
}
