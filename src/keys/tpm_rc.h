// How the host reads a TSS return code: whether the link to the TPM still
// holds, whether a handle no longer names what it did, and whether the TPM
// found fault with what it was given.
#pragma once

#include <tss2/tss2_common.h>

namespace qseal {

// Throws KeyServiceError naming the command and the code.
[[noreturn]] void tpmFault(const char* what, TSS2_RC rc);

// A format-one code: the TPM names the handle, parameter or session at fault.
bool formatOne(TSS2_RC rc);

// A format-one code about handle 1..7 rather than a parameter or a session.
bool aboutHandle(TSS2_RC rc);

// The command named a handle that holds nothing (a warning) or the wrong kind
// of object: after a TPM reset every transient handle we hold reads so.
bool handleGone(TSS2_RC rc);

// Codes that come from the TPM itself (or a resource manager speaking for it)
// leave the link intact; everything else means the TCTI or ESAPI state can no
// longer be trusted.
bool linkBroken(TSS2_RC rc);

// The code comes from the TCTI: the TPM was not reached at all.
bool tctiFailed(TSS2_RC rc);

// A format-one code with the parameter bit: the TPM refused one of the
// command's parameters, which for a Load are the key's own two halves.
bool aboutParameter(TSS2_RC rc);

// The caller's authorization did not pass (a wrong or missing authValue, a
// session the TPM refused, a lockout): a word on who asks, never on a key.
bool authFailed(TSS2_RC rc);

// RETRY, YIELDED or TESTING, from the TPM or a resource manager: the TPM
// asks to be asked again. ESAPI resubmits at once a few times before it
// hands such a code up.
bool asksAgain(TSS2_RC rc);

// A warning from the TPM that passes with time (RETRY, YIELDED, TESTING,
// dictionary-attack lockout, no memory for now): nothing said of the object
// a command named. A reference to a handle that holds nothing is no such.
bool passes(TSS2_RC rc);

// FAILURE, INITIALIZE or DISABLED from the TPM: it makes no key until it is
// reset, started or enabled, which no request of the host brings about.
bool tpmUnusable(TSS2_RC rc);

// The TPM has no free object slot for the command.
bool outOfObjectSlots(TSS2_RC rc);

// An endorsement failure the TPM reports about the command's handle number
// `which` (the endorsement hierarchy or key) or that handle's session: the
// hierarchy is off, or its authorization (a password, or the policy that
// rests on it) was refused. The same codes about another handle are no such
// verdict, and nothing else is.
bool endorsementRefused(TSS2_RC rc, unsigned which);

}  // namespace qseal
