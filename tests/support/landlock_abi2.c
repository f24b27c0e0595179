// LD_PRELOAD fixture: the kernel's Landlock answers its version query with 2,
// as Debian 12's does, so that the host applies the policy it applies there.
// Every other call goes through. Writes "0 landlock_abi 2" to
// QSEAL_PROBE_REPORT when it has answered.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

long syscall(long number, ...) {
  va_list list;
  va_start(list, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(list, long);
  va_end(list);
  // LANDLOCK_CREATE_RULESET_VERSION: no attributes, size 0, flag 1.
  if (number == SYS_landlock_create_ruleset && a[0] == 0 && a[1] == 0 && a[2] == 1) {
    const char* path = getenv("QSEAL_PROBE_REPORT");
    const int fd = path != NULL ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    if (fd >= 0) {
      dprintf(fd, "0 landlock_abi 2\n");
      close(fd);
    }
    return 2;
  }
  static long (*real)(long, ...) = NULL;
  if (real == NULL) real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
