// Test launcher: runs QSEAL_LAUNCH_PROGRAM under a seccomp filter that
// answers the three Landlock calls with QSEAL_LAUNCH_ERRNO (ENOSYS: a kernel
// built without Landlock; EOPNOTSUPP: one that has it switched off), as on a
// machine without Landlock. Every other call goes through.
#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  const char* program = getenv("QSEAL_LAUNCH_PROGRAM");
  const char* name = getenv("QSEAL_LAUNCH_ERRNO");
  if (program == NULL || name == NULL) return 125;
  const int error = strcmp(name, "ENOSYS") == 0 ? ENOSYS : strcmp(name, "EOPNOTSUPP") == 0 ? EOPNOTSUPP : 0;
  if (error == 0) return 125;
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == NULL || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 125;
  const char* calls[] = {"landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self"};
  for (int i = 0; i < 3; ++i)
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(error), seccomp_syscall_resolve_name(calls[i]), 0) != 0) return 125;
  if (seccomp_load(ctx) != 0) return 125;
  seccomp_release(ctx);
  argv[0] = (char*)program;
  execv(program, argv);
  return 126;
}
