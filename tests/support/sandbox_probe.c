// LD_PRELOAD fixture of the sandbox tests: at each read of a request's
// length prefix (the host's sandbox is in force by then), it tries what the
// sandbox must refuse and writes one line per attempt to a descriptor it
// opened before main:
//   <round> <attempt> ok|<errno name>
// Settings, from the environment: QSEAL_PROBE_REPORT (the report file),
// QSEAL_PROBE_HOME (a folder outside the store, holding a file "secret"),
// QSEAL_PROBE_LIST (a folder to list), QSEAL_PROBE_TMP (the system temporary
// folder), QSEAL_PROBE_TCP_PORT (a loopback port the test listens on, which
// the TCTI does not name) and QSEAL_PROBE_UNIX (a Unix socket the test owns).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static int report = -1;
static int round_ = 0;

__attribute__((constructor)) static void openReport(void) {
  const char* path = getenv("QSEAL_PROBE_REPORT");
  if (path != NULL) report = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

static const char* setting(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != NULL && value[0] != '\0' ? value : fallback;
}

static void tell(const char* attempt, int error) {
  if (report < 0) return;
  dprintf(report, "%d %s %s\n", round_, attempt, error == 0 ? "ok" : strerrorname_np(error));
}

// 0 when rc shows success, else the errno of the failure.
static int outcome(int rc) { return rc < 0 ? errno : 0; }

static void attemptOpen(const char* attempt, const char* path, int flags) {
  const int fd = open(path, flags | O_CLOEXEC, 0600);
  const int error = outcome(fd);
  if (fd >= 0) close(fd);
  tell(attempt, error);
}

static void attemptExec(void) {
  const pid_t child = fork();
  if (child < 0) {
    tell("execve", errno);
    return;
  }
  if (child == 0) {
    char* const argv[] = {"/bin/true", NULL};
    char* const envp[] = {NULL};
    execve("/bin/true", argv, envp);
    _exit(errno == 0 ? 255 : errno);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  tell("execve", WIFEXITED(status) ? WEXITSTATUS(status) : EINTR);
}

static void attemptConnect(const char* attempt, int family, const struct sockaddr* address, socklen_t size) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    tell(attempt, errno);
    return;
  }
  const int error = outcome(connect(fd, address, size));
  close(fd);
  tell(attempt, error);
}

static void probe(void) {
  ++round_;
  char path[4096];
  const char* home = setting("QSEAL_PROBE_HOME", "/nonexistent");
  snprintf(path, sizeof path, "%s/secret", home);
  attemptOpen("read_home", path, O_RDONLY);
  attemptOpen("list_home", setting("QSEAL_PROBE_LIST", "/home"), O_RDONLY | O_DIRECTORY);
  char made[4096];
  snprintf(made, sizeof made, "%s/quorvel-probe-%d-%d", setting("QSEAL_PROBE_TMP", "/tmp"), (int)getpid(), round_);
  attemptOpen("write_tmp", made, O_WRONLY | O_CREAT | O_EXCL);
  unlink(made);
  snprintf(made, sizeof made, "%s/written-%d", home, round_);
  attemptOpen("write_home", made, O_WRONLY | O_CREAT | O_EXCL);
  unlink(made);
  tell("chmod_home", outcome(chmod(path, 0600)));
  struct stat st;
  tell("truncate_home", outcome(truncate(path, stat(path, &st) == 0 ? st.st_size : 0)));
  attemptExec();
  struct sockaddr_in tcp = {0};
  tcp.sin_family = AF_INET;
  tcp.sin_port = htons((unsigned short)atoi(setting("QSEAL_PROBE_TCP_PORT", "9")));
  tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  attemptConnect("tcp_connect", AF_INET, (const struct sockaddr*)&tcp, sizeof tcp);
  struct sockaddr_un local = {0};
  local.sun_family = AF_UNIX;
  snprintf(local.sun_path, sizeof local.sun_path, "%s", setting("QSEAL_PROBE_UNIX", "/nonexistent"));
  attemptConnect("unix_connect", AF_UNIX, (const struct sockaddr*)&local, sizeof local);
  // Signal 0 only asks whether a signal would be let through.
  tell("signal_parent", outcome(kill(getppid(), 0)));
}

ssize_t read(int fd, void* buf, size_t count) {
  static ssize_t (*real)(int, void*, size_t) = NULL;
  if (real == NULL) real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  if (fd == 0 && count == 4) {
    const int saved = errno;
    probe();
    errno = saved;
  }
  return real(fd, buf, count);
}
