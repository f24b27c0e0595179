// Small pieces every TPM room uses alike: what ESAPI hands out, owned; an
// object's name, as given and as computed; the TPM's word on what a handle
// holds; an ES256 signature unpacked; a key file read back into its halves.
#pragma once

#include <tss2/tss2_esys.h>

#include <memory>
#include <optional>
#include <span>

#include "bytes.h"
#include "keys/key_service.h"

namespace qseal {

// What ESAPI hands out, freed with Esys_Free.
template <typename T>
struct EsysFree {
  void operator()(T* p) const { Esys_Free(p); }
};
template <typename T>
using EsysPtr = std::unique_ptr<T, EsysFree<T>>;

Bytes nameBytes(const TPM2B_NAME& name);

// A name as the TPM computes one: the algorithm's identifier, then the
// digest of `bytes` with it. Empty for an algorithm other than SHA-256 and
// SHA-384.
Bytes hashedName(TPMI_ALG_HASH alg, std::span<const std::uint8_t> bytes);

// The name of an object with this public area, by its own name algorithm;
// empty for one this host does not compute.
Bytes nameOfAny(const TPMT_PUBLIC& p);

// ReadPublic's answer, its three outputs owned: each null unless rc is success.
struct PublicRead {
  TSS2_RC rc;
  EsysPtr<TPM2B_PUBLIC> pub;
  EsysPtr<TPM2B_NAME> name, qualified;
};
PublicRead readPublic(ESYS_CONTEXT* e, ESYS_TR handle);

// r then s of an ECDSA signature whose halves fit P-256; nothing for a
// signature of any other form.
std::optional<RawSignature> es256Of(const TPMT_SIGNATURE& sig);

// A key file's two halves, when the file parses, its private half is not
// empty and its public area passes `ours`; nothing otherwise.
struct KeyHalves {
  TPM2B_PUBLIC pub;
  TPM2B_PRIVATE priv;
};
std::optional<KeyHalves> readKeyFile(std::span<const std::uint8_t> wrapped, bool (*ours)(const TPMT_PUBLIC&));

}  // namespace qseal
