// Baseline for the start-up benchmark: the fixed-answer loop of minimal.c,
// built and linked like the host (same libraries, same runtime, same flags),
// so that the difference to the host is the host's own work.
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "channel.h"

int main() {
  static const char answer[] = "{\"chip\":false,\"id\":1,\"ok\":true,\"version\":1}";
  static char body[65536];
  for (;;) {
    std::uint32_t len;
    char* p = reinterpret_cast<char*>(&len);
    std::size_t need = 4;
    while (need > 0) {
      ssize_t got = read(0, p, need);
      if (got <= 0) return 0;
      p += got;
      need -= static_cast<std::size_t>(got);
    }
    if (len == 0 || len > sizeof body) return 0;
    p = body;
    need = len;
    while (need > 0) {
      ssize_t got = read(0, p, need);
      if (got <= 0) return 0;
      p += got;
      need -= static_cast<std::size_t>(got);
    }
    if (!qseal::writeMessage(1, answer)) return 0;
  }
}
