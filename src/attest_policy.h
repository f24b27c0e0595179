// Who may identify the computer: the machine's list of the extensions that
// may have "enroll" hand a site the TPM's endorsement key, each for a site.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qseal {

// One line per entry, "<caller> <site>": the caller as Caller::name gives it
// (Chromium's "chrome-extension://ID/", a Firefox add-on ID) and the site in
// the form routing accepts. Blank lines and lines starting with "#" are
// comments. A line of any other form grants nothing, so a damaged file can
// only take permissions away.
class AttestationPolicy {
 public:
  // Nobody may enroll.
  AttestationPolicy() = default;

  // The entries of the policy files' texts, in order.
  static AttestationPolicy fromTexts(const std::vector<std::string>& texts);

  // The per-user file ($XDG_CONFIG_HOME, else $HOME/.config, then
  // quorvel-seal/attestation-allow) and the one for every user
  // (/etc/quorvel-seal/attestation-allow); a file that is missing or cannot
  // be read adds nothing. Read before the sandbox, which leaves neither path
  // readable.
  static AttestationPolicy fromMachine();

  // The two files fromMachine reads, the per-user one first.
  static std::vector<std::string> paths();

  void allow(std::string caller, std::string site);

  // An empty caller (a host started by no browser) is never allowed.
  bool allows(std::string_view caller, std::string_view site) const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace qseal
