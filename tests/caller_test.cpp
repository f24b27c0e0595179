/*
 * Checks how callerFromArguments tells which browser extension started the host, going only by the
 * command-line arguments. One table pairs argument lists with the expected Caller, or with nullopt
 * where the arguments must not name one. Each row goes through both overloads, the one taking
 * string views and the one taking argc and argv, so the two must agree.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caller.h"

namespace qseal {
namespace {

// The letters a to p twice, 32 in all. Dropping the first with substr(1) gives the 31-letter case,
// and adding q to that restores the length, so only the letter's range can fail it.
constexpr std::string_view kId = "abcdefghijklmnopabcdefghijklmnop";
const std::string kOrigin = "chrome-extension://" + std::string(kId) + "/";
// Absolute and ending in .json: the rows with seal.json and /tmp/x each lack one of these two
// traits.
constexpr std::string_view kManifest = "/home/u/.mozilla/native-messaging-hosts/org.quorvel.seal.json";

struct Case {
  const char* what;
  std::vector<std::string> args;  // after the host's own path
  // nullopt means the arguments must be refused.
  std::optional<Caller> caller;
};

TEST(CallerTest, WhatEachBrowserPassesNamesItsExtension) {
  using B = Caller::Browser;
  const std::vector<Case> cases{
      {"Chromium on Linux and macOS", {kOrigin}, Caller{B::chromium, kOrigin}},
      {"Chromium on Windows", {kOrigin, "--parent-window=0"}, Caller{B::chromium, kOrigin}},
      {"Firefox, e-mail-like ID", {std::string(kManifest), "seal@example.org"},
       Caller{B::firefox, "seal@example.org"}},
      {"Firefox, GUID", {std::string(kManifest), "{6c5f1a2b-0d3e-4f56-9a7b-8c9d0e1f2a3b}"},
       Caller{B::firefox, "{6c5f1a2b-0d3e-4f56-9a7b-8c9d0e1f2a3b}"}},
      {"Firefox, empty local part", {std::string(kManifest), "@seal"}, Caller{B::firefox, "@seal"}},
      {"nothing", {}, std::nullopt},
      {"the self-test", {"--self-test"}, std::nullopt},
      {"the ID written without its slash", {"chrome-extension://" + std::string(kId)}, std::nullopt},
      {"an ID of 31 letters", {"chrome-extension://" + std::string(kId.substr(1)) + "/"}, std::nullopt},
      {"an ID with a letter past p", {"chrome-extension://" + std::string(kId.substr(1)) + "q/"}, std::nullopt},
      {"an ID in upper case", {"chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/"}, std::nullopt},
      {"the origin not first", {"--parent-window=0", kOrigin}, std::nullopt},
      {"a path after the ID", {"chrome-extension://" + std::string(kId) + "/x"}, std::nullopt},
      {"Firefox without the add-on ID", {std::string(kManifest)}, std::nullopt},
      {"a relative manifest path", {"seal.json", "seal@example.org"}, std::nullopt},
      {"a manifest path that is no manifest", {"/tmp/x", "seal@example.org"}, std::nullopt},
      {"an add-on ID with a slash", {std::string(kManifest), "a/b@example.org"}, std::nullopt},
      {"an add-on ID without a domain", {std::string(kManifest), "seal@"}, std::nullopt},
      {"an add-on ID without @", {std::string(kManifest), "seal"}, std::nullopt},
      {"a GUID cut short", {std::string(kManifest), "{6c5f1a2b-0d3e-4f56-9a7b-8c9d0e1f2a3}"}, std::nullopt},
      {"a GUID with a non-hex digit", {std::string(kManifest), "{6c5f1a2b-0d3e-4f56-9a7b-8c9d0e1f2a3g}"},
       std::nullopt},
      {"Chromium's origin passed as an add-on ID", {std::string(kManifest), kOrigin}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The views borrow the strings in c.args, which outlive them because cases is const and lives
    // to the end of the test.
    std::vector<std::string_view> args(c.args.begin(), c.args.end());
    EXPECT_EQ(callerFromArguments(args), c.caller) << c.what;
    // The same through argv, where the host's own path comes first and is never read.
    std::vector<char*> argv{const_cast<char*>(kOrigin.c_str())};
    // The slot already filled holds a valid origin, so an overload that read it would return a
    // Chromium caller for the "nothing" row, where argc is 1. No null pointer ends this array:
    // argc is its only bound.
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(callerFromArguments(static_cast<int>(argv.size()), argv.data()), c.caller) << c.what;
  }
}

}  // namespace
}  // namespace qseal
