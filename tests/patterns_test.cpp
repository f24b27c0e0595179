/*
 * Pins down, by example, which strings isOrigin and isKid admit. Both tests call the patterns
 * directly and share no state; the examples sit on the edges of each rule, so loosening or
 * tightening a pattern by one character or one digit shows up here.
 */
#include "patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace qseal {
namespace {

TEST(OriginPattern, AdmitsExactlyTheOriginForms) {
  // The port is judged by its form alone, one to five digits, so 0, 00000 and 99999 pass while
  // 123456 fails below.
  const char* pass[] = {
      "https://example.com",  "https://a",          "https://a-b.c-d.example", "https://1.2.3.4",
      "https://example.com:1", "https://example.com:443", "https://x:99999", "https://x:0",
      "https://x:00000",      "https://...",        "https://-",               "http://localhost",
      "http://localhost:8080", "http://127.0.0.1",  "http://127.0.0.1:5",      "http://localhost:65535",
  };
  // Held as std::string because the last entry contains a zero byte: its stated length of 11 keeps
  // the text after it.
  const std::string fail[] = {
      "",
      "https://",
      "https://:443",
      "https://example.com/",
      "https://example.com/path",
      "https://example.com?q",
      "https://example.com#f",
      "https://Example.com",
      "https://exa_mple.com",
      "https://user@example.com",
      "HTTPS://example.com",
      "Https://example.com",
      "http://example.com",
      "http://127.0.0.2",
      "http://127.0.0.1.nip.io",
      "http://127x0x0x1",
      "http://[::1]",
      "http://localhost.",
      "http://LOCALHOST",
      "https://example.com:123456",
      "https://example.com:",
      "https://example.com:8a",
      "https://example.com:-1",
      " https://example.com",
      "https://example.com ",
      "https://example.com\n",
      "https://exämple.com",
      "ftp://example.com",
      "https:/example.com",
      "chrome-extension://abc/",
      std::string("https://a\0b", 11),
  };
  for (const char* site : pass) EXPECT_TRUE(isOrigin(site)) << site;
  // The quotes make an empty site or a stray space visible in a failure.
  for (const std::string& site : fail) EXPECT_FALSE(isOrigin(site)) << '"' << site << '"';
}

// The bad examples are 16 bytes long, so their characters alone refuse them.
TEST(KidPattern, IsSixteenToSixtyFourBase64urlCharacters) {
  EXPECT_TRUE(isKid(std::string(16, 'a')));
  EXPECT_TRUE(isKid(std::string(64, 'Z')));
  EXPECT_TRUE(isKid("abcdefghijklmn-_09AZ"));
  EXPECT_FALSE(isKid(std::string(15, 'a')));
  EXPECT_FALSE(isKid(std::string(65, 'a')));
  for (const char* bad : {"abcdefghijklmno/", "abcdefghijklmno.", "../../../etc/pas", "abcdefghijklmno=",
                          "abcdefghijklmno ", "abcdefghijklmno+", "abcdefghijklmn\xC3\xA9"})
    EXPECT_FALSE(isKid(bad)) << bad;
}

}  // namespace
}  // namespace qseal
