// The two kinds of TPM object this host makes: the storage primary that is
// every key's parent, and the per-site P-256 signing key.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include "keys/key_service.h"

namespace qseal {

// The ECC storage primary of the Linux TPM ecosystem (TCG template H-2 with
// empty unique): deterministic, so every tool that makes it gets the same key.
TPM2B_PUBLIC parentTemplate();

// Exactly our primary's kind: type, name algorithm, parameters and object
// attributes those of parentTemplate(), no policy; any unique. Nothing else
// may be a parent: not a key that another template made, nor one with a
// policy or under dictionary-attack protection.
bool isOurParentKind(const TPMT_PUBLIC& p);

// The TPM's name of an object with this public area: its name algorithm
// (SHA-256 for both our kinds) and the digest of the marshalled area. Empty
// for any other name algorithm.
Bytes nameOf(const TPMT_PUBLIC& p);

// A password-free, device-bound ES256 signing key.
TPM2B_PUBLIC keyTemplate();

// Only keys made from our own template are ours to use: that is what makes
// them bound to this TPM, password-free and fit for ES256.
bool isOurKey(const TPMT_PUBLIC& p);

// The per-site attestation key: the key template plus restricted, so that it
// signs only what the TPM itself states (and never outside data that starts
// as such a statement does).
TPM2B_PUBLIC attestationKeyTemplate();

// Exactly that template, with an empty policy: a key that a policy could
// authorize would prove nothing about who asked.
bool isOurAttestationKey(const TPMT_PUBLIC& p);

// One of the kinds of key the host makes under its primary: a session key
// or a computer key (both of keyTemplate()), or an attestation key. Every such template is listed
// here, and only here: what reclaims leaked objects goes by this.
bool isHostKeyKind(const TPMT_PUBLIC& p);

// The key's point in X9.63 form.
PublicPoint pointOf(const TPMT_PUBLIC& p);

// Left-pads a big-endian value of at most 32 bytes to 32 (the TPM may drop
// leading zero bytes); false when it is longer.
bool padInto(const std::uint8_t* value, std::size_t size, std::uint8_t* out32);

}  // namespace qseal
