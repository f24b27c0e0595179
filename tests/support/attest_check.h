// What a relying party checks in an "attest" answer, written apart from the
// host (OpenSSL and hand-parsed TPM structures, no code of the product), so
// that a fault in the host cannot hide in a shared helper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qseal::testing {

using Blob = std::vector<unsigned char>;

// The parts of a marshalled TPM2B_PUBLIC that the checks read. Nothing when
// the bytes are not exactly one TPM2B_PUBLIC of an ECC or RSA key.
struct PublicArea {
  std::uint16_t type = 0, nameAlg = 0;
  std::uint32_t attributes = 0;
  Blob authPolicy;
  std::uint16_t curve = 0;     // ECC
  std::uint16_t rsaBits = 0;   // RSA
  Blob x, y, modulus;
  Blob area;  // TPMT_PUBLIC: the TPM2B's content
};
std::optional<PublicArea> parsePublicArea(const Blob& tpm2b);

// nameAlg (SHA-256 or SHA-384) then the digest of the area.
Blob nameOf(const PublicArea& p);

// 0x04 || x || y, each padded to 32 bytes.
Blob pointOf(const PublicArea& p);

// SHA-256 of "quorvel-attest-v1\n" + site + "\n" + nonce.
Blob qualifierOf(const std::string& site, const std::string& nonce);

// The first failed check of one certification {public, attest, sig} by the
// AK whose public area is `ak`: "" when every check passes.
std::string certificationFault(const nlohmann::json& certified, const Blob& ak, const Blob& qualifier);

// The JWK's point.
Blob pointOfJwk(const nlohmann::json& jwk);

// True when the DER certificate chains to root through issuer (PEM files)
// and its public key is the EK's.
bool certificateNamesEk(const Blob& der, const std::string& rootPem, const std::string& issuerPem,
                        const PublicArea& ek);

}  // namespace qseal::testing
