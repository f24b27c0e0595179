/*
 * Picks the folder the key store lives under. defaultRoot gathers the environment and, if needed,
 * the account database, then hands plain values to chooseRoot, which ranks them. An empty result
 * means no usable home, and SealStore::prepare then throws ENOENT.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "store.h"

namespace qseal {
namespace {

bool isSet(const char* value) { return value != nullptr && value[0] != '\0'; }

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// path must not be empty, as front() is unchecked; chooseRoot tests isSet first.
std::string absolute(std::string_view path, std::string_view startDir) {
  if (path.front() == '/' || startDir.empty()) return std::string(path);
  return join(startDir, path);
}

// The account's home directory, for a process started without HOME.
std::string accountHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, hence the fixed size.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  // pw_dir points into buf, so it is copied out before buf goes.
  return isSet(found->pw_dir) ? std::string(found->pw_dir) : std::string();
}

}  // namespace

std::string SealStore::chooseRoot(const char* sealHome, const char* xdgDataHome, const char* home,
                                  std::string_view startDir) {
  if (isSet(sealHome)) return absolute(sealHome, startDir);
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (isSet(xdgDataHome) && xdgDataHome[0] == '/') return join(xdgDataHome, "Quorvel/Seal");
  // HOME=/home/u gives /home/u/.local/share/Quorvel/Seal.
  if (isSet(home) && home[0] == '/') return join(join(home, ".local/share"), "Quorvel/Seal");
  return {};
}

std::string SealStore::defaultRoot() {
  const char* sealHome = std::getenv("QUORVEL_SEAL_HOME");
  const char* home = std::getenv("HOME");
  std::string fallbackHome;
  if (!isSet(sealHome) && !isSet(home)) {
    fallbackHome = accountHome();
    // home points into fallbackHome, which must therefore outlive the chooseRoot call.
    home = fallbackHome.c_str();
  }
  // The start directory matters only for a relative QUORVEL_SEAL_HOME.
  std::string startDir = isSet(sealHome) && sealHome[0] != '/' ? startDirectory() : std::string();
  return chooseRoot(sealHome, std::getenv("XDG_DATA_HOME"), home, startDir);
}

}  // namespace qseal
