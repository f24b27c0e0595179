/*
 * Turns the text of the policy files into a list of caller and site pairs and answers whether a
 * given pair is on it. fromMachine reads each path that paths gives and hands the texts to
 * fromTexts, which stores each well-formed line through allow. Entries from both files add up, so
 * neither file can withdraw what the other grants.
 */
#include "attest_policy.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "patterns.h"

namespace qseal {
namespace {

// At most this much of a policy file is read: a list of sites, not a database.
constexpr std::size_t kMostBytes = 64 * 1024;

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // One byte over the limit tells a full file from a longer one: 65536 bytes are kept, while 65537
  // read means there is more than the limit and the text is dropped.
  std::string text(kMostBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // A file cut short by the limit could have lost its last entry's end; none of it counts.
  if (text.size() > kMostBytes) return {};
  return text;
}

bool isCallerName(std::string_view name) {
  if (name.empty()) return false;
  // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
  // refuse them as control characters.
  for (char c : name)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return true;
}

}  // namespace

AttestationPolicy AttestationPolicy::fromTexts(const std::vector<std::string>& texts) {
  AttestationPolicy policy;
  for (const std::string& text : texts) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line.front() == '#') continue;
      const std::size_t space = line.find(' ');
      // Exactly one space must split the line: "a b" passes, while "a b c" and "a  b" are skipped.
      if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) continue;
      std::string caller = line.substr(0, space);
      std::string site = line.substr(space + 1);
      if (!isCallerName(caller) || !isOrigin(site)) continue;
      policy.allow(std::move(caller), std::move(site));
    }
  }
  return policy;
}

std::vector<std::string> AttestationPolicy::paths() {
  std::string user;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // The XDG base directory rules take only an absolute XDG_CONFIG_HOME.
  if (config != nullptr && config[0] == '/') user = std::string(config) + "/quorvel-seal/attestation-allow";
  else if (home != nullptr && home[0] == '/') user = std::string(home) + "/.config/quorvel-seal/attestation-allow";
  std::vector<std::string> out;
  if (!user.empty()) out.push_back(user);
  out.emplace_back("/etc/quorvel-seal/attestation-allow");
  return out;
}

AttestationPolicy AttestationPolicy::fromMachine() {
  std::vector<std::string> texts;
  for (const std::string& path : paths()) texts.push_back(readSmallFile(path));
  return fromTexts(texts);
}

void AttestationPolicy::allow(std::string caller, std::string site) { entries_.emplace_back(std::move(caller), std::move(site)); }

// Both halves must match within one entry, byte for byte; there are no wildcards.
bool AttestationPolicy::allows(std::string_view caller, std::string_view site) const {
  if (caller.empty()) return false;
  for (const auto& [c, s] : entries_)
    if (c == caller && s == site) return true;
  return false;
}

}  // namespace qseal
