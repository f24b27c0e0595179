// The host's own view of the file system, for routes where Landlock alone
// cannot keep what the sandbox promises.
#pragma once

#include "sandbox.h"

namespace qseal {

// The host's own view of the file system, for where Landlock cannot give
// what the route promises (no Landlock at all; on the Unix-socket route
// below Landlock's ninth version, which cannot tell one socket from
// another): a private user and mount namespace whose root is a fresh tmpfs
// holding only the paths the plan names, each a copy of what is there now
// (read-only for the read-only ones), and, when asked, a network namespace
// of its own (no abstract socket of anyone else, no IP). Everything is
// prepared while the old root is still there; at the end the host holds no
// capability. False, with nothing changed, where the kernel refuses an
// unprivileged user namespace (Ubuntu's AppArmor gives one without
// capabilities: the mount fails, and the host goes on in the view it had,
// its namespaces new but empty of meaning).
bool enterPrivateRoot(const SandboxPlan& plan, bool privateNet);

}  // namespace qseal
