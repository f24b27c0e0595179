// Who started the host, as the browser names it on the command line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qseal {

// One extension of one browser. `name` is the text a manifest uses to allow
// it: Chromium's "chrome-extension://ID/" (allowed_origins), Firefox's add-on
// ID (allowed_extensions). The two forms never meet: an add-on ID holds no
// "/", so one name never stands for extensions of both browsers.
struct Caller {
  enum class Browser { chromium, firefox };
  Browser browser;
  std::string name;

  bool operator==(const Caller&) const = default;
};

// The caller the arguments name, from argv[1] on (argv[0], the host's path,
// is not read). Chromium starts a host with "chrome-extension://ID/" first,
// ID 32 letters a-p (on Windows "--parent-window=N" follows); Firefox with
// the manifest's path, then the add-on ID (a GUID in braces, or
// local@domain). Anything else names no caller: a host started by hand, by a
// test or by any local program, which could pass any arguments it liked, so
// a name is only as true as the browser that passed it.
std::optional<Caller> callerFromArguments(std::span<const std::string_view> args);
std::optional<Caller> callerFromArguments(int argc, char** argv);

}  // namespace qseal
