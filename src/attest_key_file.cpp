#include "attest_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include "bytes.h"
#include "codec.h"

namespace qseal {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
constexpr std::string_view kKeptMark = ".kept-";

[[noreturn]] void failed(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string stem(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".key") == 0 ? name.substr(0, name.size() - 4) : name;
}

void syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) failed(dir);
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) {
    errno = error;
    failed(dir);
  }
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

struct Stored {
  enum { missing, dead, found } state = missing;
  std::unique_ptr<AttestationKey> key;
  Bytes bytes;
};

Stored readStored(Files& files, KeyService& keys, const std::string& path) {
  Stored out;
  std::string text;
  try {
    text = files.readFile(path, kKeyFileLimit);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return out;
    // A link, or more bytes than any key: never a key of ours.
    if (e.code() == std::errc::too_many_symbolic_link_levels || e.code() == std::errc::file_too_large) {
      out.state = Stored::dead;
      return out;
    }
    throw;
  }
  out.bytes.assign(text.begin(), text.end());
  out.key = keys.restoreAttestationKey(out.bytes);
  out.state = out.key ? Stored::found : Stored::dead;
  return out;
}

std::string randomSuffix() {
  try {
    return Codec::randomId(6);
  } catch (const RandomSourceError&) {
    return std::to_string(::getpid());
  }
}

// Moves the dead file at path aside, unless another host has put something
// else there meanwhile (then that is put back). True when the path is free.
bool moveAside(Files& files, const std::string& dir, const std::string& path, const Bytes& judged) {
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0) {
    if (errno == ENOENT) return true;
    failed(path);
  }
  // Nanoseconds: several keys moved aside within a second keep their order.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long stamp = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  const std::string kept = dir + "/" + keptAsideName(path, stamp, randomSuffix());
  if (::rename(path.c_str(), kept.c_str()) != 0) {
    if (errno == ENOENT) return true;
    failed(path);
  }
  // What was moved must be what was judged: read it again where it now is.
  bool same = false;
  try {
    const std::string now = files.readFile(kept, kKeyFileLimit);
    same = judged.empty() || Bytes(now.begin(), now.end()) == judged;
  } catch (const std::system_error& e) {
    same = judged.empty() && (e.code() == std::errc::too_many_symbolic_link_levels ||
                              e.code() == std::errc::file_too_large);
  }
  if (!same) {
    // Another host's fresh key: back where it was. Should a third have
    // stored one there meanwhile, it stays kept aside, never removed: it
    // may have been handed out already.
    if (::link(kept.c_str(), path.c_str()) == 0) ::unlink(kept.c_str());
    return false;
  }
  syncDir(dir);
  return true;
}

struct KeptEntry {
  std::string name;
  std::string time;
};

std::vector<KeptEntry> keptAside(Files& files, const std::string& dir, const std::string& keyName) {
  std::vector<KeptEntry> out;
  std::vector<std::string> names;
  try {
    names = files.list(dir);
  } catch (const std::system_error&) {
    return out;
  }
  const std::string prefix = stem(keyName) + std::string(kKeptMark);
  for (const std::string& name : names)
    if (isKeptAsideOf(keyName, name)) {
      const std::string rest = name.substr(prefix.size());
      out.push_back({name, rest.substr(0, rest.find('-'))});
    }
  // Newest first; times are decimal seconds, so the longer is the later.
  std::sort(out.begin(), out.end(), [](const KeptEntry& a, const KeptEntry& b) {
    if (a.time.size() != b.time.size()) return a.time.size() > b.time.size();
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });
  return out;
}

// Identical copies kept once, and no more than the limit: the oldest go.
void trimKeptAside(Files& files, const std::string& dir, const std::string& keyName) {
  std::vector<KeptEntry> kept = keptAside(files, dir, keyName);
  std::vector<Bytes> seen;
  int count = 0;
  for (const KeptEntry& entry : kept) {
    const std::string path = dir + "/" + entry.name;
    Bytes bytes;
    try {
      const std::string text = files.readFile(path, kKeyFileLimit);
      bytes.assign(text.begin(), text.end());
    } catch (const std::system_error&) {
    }
    const bool duplicate = !bytes.empty() && std::find(seen.begin(), seen.end(), bytes) != seen.end();
    if (!duplicate) {
      seen.push_back(bytes);
      ++count;
    }
    if (duplicate || count > kKeptAsidePerSite) {
      try {
        files.remove(path);
      } catch (const std::system_error&) {
      }
    }
  }
}

}  // namespace

std::string keptAsideName(const std::string& path, long long time, const std::string& random) {
  return stem(baseName(path)) + std::string(kKeptMark) + std::to_string(time) + "-" + random;
}

bool isKeptAsideOf(const std::string& keyName, const std::string& entry) {
  const std::string prefix = stem(keyName) + std::string(kKeptMark);
  return entry.size() > prefix.size() && entry.compare(0, prefix.size(), prefix) == 0 && !isTemporaryName(entry);
}

void makeDirsDurably(Files& files, const std::string& dir) {
  std::vector<std::string> made;
  for (std::string d = dir; !d.empty() && d != "/" && d != "." && !files.exists(d); d = parentOf(d)) made.push_back(d);
  files.makeDirs(dir, kDirMode);
  for (const std::string& d : made) syncDir(parentOf(d));
  if (!made.empty()) syncDir(dir);
}

std::unique_ptr<AttestationKey> attestationKeyAt(Files& files, KeyService& keys, const std::string& dir,
                                                 const std::string& path, bool make) {
  const std::string keyName = baseName(path);
  for (int round = 0; round < 4; ++round) {
    Stored stored = readStored(files, keys, path);
    if (stored.state == Stored::found) return std::move(stored.key);
    if (stored.state == Stored::dead) {
      if (!moveAside(files, dir, path, stored.bytes)) continue;
      trimKeptAside(files, dir, keyName);
    }
    // The path is free: a kept-aside key that restores comes back before any
    // new key is made.
    bool putBack = false;
    for (const KeptEntry& entry : keptAside(files, dir, keyName)) {
      const std::string kept = dir + "/" + entry.name;
      std::string text;
      try {
        text = files.readFile(kept, kKeyFileLimit);
      } catch (const std::system_error&) {
        continue;
      }
      std::unique_ptr<AttestationKey> key = keys.restoreAttestationKey(bytesOf(text));
      if (!key) continue;
      if (::link(kept.c_str(), path.c_str()) != 0) {
        if (errno != EEXIST) failed(path);
        putBack = true;  // another host stored first: its key is the site's
        break;
      }
      syncDir(dir);
      try {
        files.remove(kept);
      } catch (const std::system_error&) {
      }
      return key;
    }
    if (putBack) continue;
    if (!make) return nullptr;
    std::unique_ptr<AttestationKey> key = keys.makeAttestationKey();
    if (files.writeNew(path, textOf(key->wrapped()), kFileMode)) {
      files.setMode(path, kFileMode);
      return key;
    }
    // Another host stored the site's first key meanwhile: that one wins.
  }
  throw std::system_error(EAGAIN, std::generic_category(), path);
}

}  // namespace qseal
