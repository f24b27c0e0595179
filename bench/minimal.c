/* Baseline for the start-up benchmark: answers every frame with a fixed
   answer and does nothing else. */
#include <stdint.h>
#include <string.h>
#include <unistd.h>

static int readFull(char* p, size_t n) {
  while (n > 0) {
    ssize_t got = read(0, p, n);
    if (got <= 0) return 0;
    p += got;
    n -= (size_t)got;
  }
  return 1;
}

int main(void) {
  static char body[65536];
  static const char answer[] = "{\"chip\":false,\"id\":1,\"ok\":true,\"version\":1}";
  char out[4 + sizeof answer];
  uint32_t n = sizeof answer - 1;
  memcpy(out, &n, 4);
  memcpy(out + 4, answer, n);
  for (;;) {
    uint32_t len;
    if (!readFull((char*)&len, 4) || len == 0 || len > sizeof body || !readFull(body, len)) return 0;
    if (write(1, out, 4 + n) != (ssize_t)(4 + n)) return 0;
  }
}
