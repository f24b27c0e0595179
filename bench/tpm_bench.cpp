// The host on a private swtpm against the TPM work it cannot avoid, each
// figure a ratio of medians measured in this one run (blocks interleaved, so
// drift of the machine hits both sides alike):
//  - warm "sign" on a running host / (Load + Sign + Flush through ESAPI here,
//    plus a pipe round trip of minimal-c)                       target <= 1.15
//  - cold "sign" (spawn, one request, exit) with the parent's saved context
//    present / tpm-baseline sign (open, ContextLoad, Load, Sign, flush)
//                                                               target <= 1.20
//    and the same without the saved context, beside it
//  - cold "hello" / tpm-baseline hello (open, one GetRandom)    target <= 1.20
// tpm-baseline and minimal-c are looked for beside the host.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "raw_tpm.h"
#include "keys/crypto.h"
#include "keys/tpm_key_file.h"
#include "keys/tpm_key_service.h"

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::optional<std::string>>;

pid_t swtpmPid = -1;  // the one this benchmark started, stopped on every way out
std::string scratch;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "tpm_bench: %s\n", why.c_str());
  if (swtpmPid > 0) {
    kill(swtpmPid, SIGTERM);
    waitpid(swtpmPid, nullptr, 0);
  }
  if (!scratch.empty()) std::filesystem::remove_all(scratch);
  std::exit(1);
}

std::string beside(const char* name) { return std::string(QSEAL_BENCH_DIR) + "/" + name; }

std::string frame(const std::string& body) {
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

std::vector<std::string> environment(const Env& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (changes.count(entry.substr(0, entry.find('='))) == 0) out.push_back(entry);
  }
  for (const auto& [k, v] : changes)
    if (v) out.push_back(k + "=" + *v);
  return out;
}

struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Child spawn(const std::string& path, const std::vector<std::string>& args, const Env& env) {
  int pin[2], pout[2];
  if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC)) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argText{path};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = environment(env);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) die("spawn " + path);
  posix_spawn_file_actions_destroy(&fa);
  close(pin[0]);
  close(pout[1]);
  c.in = pin[1];
  c.out = pout[0];
  return c;
}

bool readExact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string readFrame(int fd) {
  std::uint32_t n = 0;
  if (!readExact(fd, reinterpret_cast<char*>(&n), 4)) die("no answer");
  std::string body(n, '\0');
  if (!readExact(fd, body.data(), n)) die("short answer");
  return body;
}

void sendAll(int fd, const std::string& bytes) {
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) die("write");
}

int finish(Child& c) {
  if (c.in >= 0) close(c.in);
  std::string rest;
  char buf[4096];
  ssize_t got;
  while ((got = read(c.out, buf, sizeof buf)) > 0) rest.append(buf, static_cast<std::size_t>(got));
  close(c.out);
  int status = 0;
  waitpid(c.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One process: the request (if any), its answer, end of input, exit.
std::string once(const std::string& path, const std::vector<std::string>& args, const Env& env,
                 const std::string& request) {
  Child c = spawn(path, args, env);
  std::string answer;
  if (!request.empty()) {
    sendAll(c.in, request);
    answer = readFrame(c.out);
  }
  if (finish(c) != 0 && request.empty()) die(path + " failed");
  return answer;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <typename F>
double micros(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// swtpm in the foreground, stopped by its pid.
struct Swtpm {
  std::string dir, tcti;
  pid_t pid = -1;
  explicit Swtpm(const std::string& d) : dir(d), tcti("swtpm:path=" + d + "/s") {
    std::vector<std::string> args = {"socket", "--tpm2", "--tpmstate", "dir=" + d, "--server",
                                     "type=unixio,path=" + d + "/s", "--ctrl", "type=unixio,path=" + d + "/s.ctrl",
                                     "--flags", "not-need-init,startup-clear", "--pid", "file=" + d + "/pid"};
    std::string bin = "/usr/bin/swtpm";
    Child c = spawn(bin, args, {});
    close(c.in);
    close(c.out);
    pid = swtpmPid = c.pid;
    for (int i = 0; i < 5000; ++i) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, (d + "/s").c_str(), sizeof a.sun_path - 1);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    die("swtpm did not come up");
  }
  ~Swtpm() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    swtpmPid = -1;
  }
};

// The raw TPM work of one warm "sign", through ESAPI in this process.
class RawTpm {
 public:
  RawTpm(const std::string& tcti, const std::string& ctxFile, const qseal::TpmKeyFile& key) {
    if (Tss2_TctiLdr_Initialize(tcti.c_str(), &tcti_) || Esys_Initialize(&esys_, tcti_, nullptr)) die("raw open");
    std::ifstream in(ctxFile, std::ios::binary);
    std::vector<std::uint8_t> c(std::istreambuf_iterator<char>(in), {});
    auto big = [&](std::size_t at, int n) {
      std::uint64_t v = 0;
      for (int i = 0; i < n; ++i) v = v << 8 | c.at(at + i);
      return v;
    };
    TPMS_CONTEXT context{};
    context.hierarchy = static_cast<TPMI_RH_HIERARCHY>(big(8, 4));
    context.savedHandle = static_cast<TPMI_DH_SAVED>(big(12, 4));
    context.sequence = big(16, 8);
    context.contextBlob.size = static_cast<UINT16>(big(24, 2));
    std::memcpy(context.contextBlob.buffer, c.data() + 26, context.contextBlob.size);
    if (Esys_ContextLoad(esys_, &context, &parent_)) die("raw parent");
    std::size_t at = 0;
    if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(key.publicArea.data(), key.publicArea.size(), &at, &pub_)) die("raw pub");
    at = 0;
    if (Tss2_MU_TPM2B_PRIVATE_Unmarshal(key.privateArea.data(), key.privateArea.size(), &at, &priv_)) die("raw priv");
  }
  ~RawTpm() {
    Esys_FlushContext(esys_, parent_);
    Esys_Finalize(&esys_);
    Tss2_TctiLdr_Finalize(&tcti_);
  }
  void loadSignFlush() {
    ESYS_TR key = ESYS_TR_NONE;
    if (Esys_Load(esys_, parent_, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv_, &pub_, &key)) die("raw load");
    const unsigned char zeros[32] = {};
    if (qseal::bench::rawSign(esys_, key, zeros)) die("raw sign");
    if (Esys_FlushContext(esys_, key)) die("raw flush");
  }

 private:
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  ESYS_TR parent_ = ESYS_TR_NONE;
  TPM2B_PUBLIC pub_{};
  TPM2B_PRIVATE priv_{};
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("TSS2_LOG", "all+none", 1);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string baseline = beside("tpm-baseline"), minimal = beside("minimal-c");
  if (access(baseline.c_str(), X_OK) != 0 || access(minimal.c_str(), X_OK) != 0)
    die("needs " + baseline + " and " + minimal + " (build the tpm-baseline and minimal-c targets)");
  char pattern[] = "/tmp/qseal-tpm-bench-XXXXXX";
  if (!mkdtemp(pattern)) die("mkdtemp");
  const std::string root = pattern;
  scratch = root;
  std::filesystem::create_directories(root + "/tpm");
  std::filesystem::create_directories(root + "/run");
  {
    Swtpm chip(root + "/tpm");
    const std::string site = "https://bench.example";
    const Env withCache = {{"QUORVEL_SEAL_TCTI", chip.tcti}, {"QUORVEL_SEAL_HOME", root + "/store"},
                           {"XDG_RUNTIME_DIR", root + "/run"}};
    Env noCache = withCache;
    noCache["XDG_RUNTIME_DIR"] = std::nullopt;

    json made = json::parse(once(QSEAL_BINARY, {}, withCache, frame(json{{"id", 1}, {"op", "create"}, {"site", site}}.dump())));
    if (!made.value("ok", false)) die("create failed: " + made.dump());
    const std::string kid = made.at("kid");
    const json jwk = made.at("jwk");
    auto signRequest = [&] {
      json header = {{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", jwk}};
      json claims = {{"jti", "bench-proof-1"}, {"htm", "POST"}, {"htu", site + "/token"},
                     {"iat", static_cast<std::int64_t>(std::time(nullptr))}};
      std::string input = qseal::Codec::toB64url(header.dump()) + "." + qseal::Codec::toB64url(claims.dump());
      return frame(json{{"id", 2}, {"op", "sign"}, {"site", site}, {"kid", kid}, {"input", input}}.dump());
    };
    const std::string hello = frame(R"({"id":1,"op":"hello"})");
    std::ifstream record(root + "/store/keys/" + kid + ".json");
    const std::string blob = json::parse(record).at("blob");
    auto der = qseal::Codec::fromBase64(blob);
    auto keyFile = der ? qseal::parseTpmKeyFile(*der) : std::nullopt;
    if (!keyFile) die("record blob");
    const std::string derPath = root + "/session.der";
    std::ofstream(derPath, std::ios::binary).write(reinterpret_cast<const char*>(der->data()),
                                                   static_cast<std::streamsize>(der->size()));
    const std::string ctxPath = qseal::parentCachePath(root + "/run", chip.tcti);
    if (access(ctxPath.c_str(), R_OK) != 0) die("no saved parent context");

    std::vector<double> warmHost, warmRaw, warmPipe, coldSign, coldBase, coldNoCache, coldHello, coldHelloBase;
    Child echo = spawn(minimal, {}, {});
    for (int r = 0; r < rounds; ++r) {
      const std::string sign = signRequest();
      // swtpm has three object slots and no resource manager: the running
      // host and the raw context each hold a parent, so they live only for
      // the warm block.
      Child host = spawn(QSEAL_BINARY, {}, withCache);
      std::optional<RawTpm> raw;
      raw.emplace(chip.tcti, ctxPath, *keyFile);
      for (int i = 0; i < 200; ++i) {
        warmHost.push_back(micros([&] {
          sendAll(host.in, sign);
          if (readFrame(host.out).find("\"sig\"") == std::string::npos) die("warm sign failed");
        }));
        warmRaw.push_back(micros([&] { raw->loadSignFlush(); }));
        warmPipe.push_back(micros([&] {
          sendAll(echo.in, sign);
          readFrame(echo.out);
        }));
      }
      raw.reset();
      finish(host);
      for (int i = 0; i < 40; ++i) {
        coldSign.push_back(micros([&] {
          if (once(QSEAL_BINARY, {}, withCache, sign).find("\"sig\"") == std::string::npos) die("cold sign failed");
        }));
        coldBase.push_back(micros([&] { once(baseline, {"sign", chip.tcti, ctxPath, derPath}, {}, ""); }));
        coldHello.push_back(micros([&] {
          if (once(QSEAL_BINARY, {}, withCache, hello).find("\"chip\":true") == std::string::npos) die("hello");
        }));
        coldHelloBase.push_back(micros([&] { once(baseline, {"hello", chip.tcti}, {}, ""); }));

        if (i % 4 == 0)
          coldNoCache.push_back(micros([&] {
            if (once(QSEAL_BINARY, {}, noCache, sign).find("\"sig\"") == std::string::npos) die("no-cache sign");
          }));
      }
    }
    finish(echo);

    const double wh = median(warmHost), wr = median(warmRaw), wp = median(warmPipe);
    const double cs = median(coldSign), cb = median(coldBase), cn = median(coldNoCache);
    const double ch = median(coldHello), chb = median(coldHelloBase);
    std::printf("medians over %d rounds (microseconds)\n", rounds);
    std::printf("warm sign: host %.0f; Load+Sign+Flush %.0f + minimal-c pipe %.0f = %.0f; ratio %.3f (target <= 1.15)\n",
                wh, wr, wp, wr + wp, wh / (wr + wp));
    std::printf("cold sign, saved parent context: host %.0f; tpm-baseline %.0f; ratio %.3f (target <= 1.20)\n", cs,
                cb, cs / cb);
    std::printf("cold sign, no saved context (CreatePrimary each time): host %.0f; ratio to baseline %.3f\n", cn,
                cn / cb);
    std::printf("cold hello: host %.0f; tpm-baseline %.0f; ratio %.3f (target <= 1.20)\n", ch, chb, ch / chb);
  }
  std::filesystem::remove_all(root);
  return 0;
}
