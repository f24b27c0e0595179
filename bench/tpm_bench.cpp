// The host on a private swtpm against the TPM work it cannot avoid, each
// figure a ratio of medians measured in this one run (blocks interleaved, so
// drift of the machine hits both sides alike):
//  - warm "sign" on a running host / (one Sign through ESAPI here on a key
//    kept loaded, the least any design sends, plus one OpenSSL check of that
//    signature against the key's public half, which any design that checks
//    what the TPM signed must do, plus a pipe round trip of minimal-c)
//                                                               target <= 1.15
//    and beside it the ratio without the check, and the check's own cost
//  - cold "sign" (spawn, one request, exit) with the parent's saved context
//    present / tpm-baseline sign (open, ContextLoad, Load, Sign, flush)
//                                                               target <= 1.20
//    and the same without the saved context, beside it
//  - cold "hello" / tpm-baseline hello (open, one GetRandom)    target <= 1.20
// tpm-baseline and minimal-c are looked for beside the host.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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
#include <vector>

#include "codec.h"
#include "raw_tpm.h"
#include "crypto.h"
#include "keys/tpm_key_file.h"
#include "keys/tpm_key_service.h"
#include "support/swtpm.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::optional<std::string>>;

// Thrown, not exited, so that the TPM and the scratch directory go on every
// way out.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void die(const std::string& why) { throw Failure(why); }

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

// The least TPM work of one warm "sign": a Sign through ESAPI in this process
// on a key loaded once. The parent goes as soon as the key is in: swtpm has
// three object slots and the running host holds two.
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
    ESYS_TR parent = ESYS_TR_NONE;
    if (Esys_ContextLoad(esys_, &context, &parent)) die("raw parent");
    TPM2B_PUBLIC pub{};
    TPM2B_PRIVATE priv{};
    std::size_t at = 0;
    if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(key.publicArea.data(), key.publicArea.size(), &at, &pub)) die("raw pub");
    at = 0;
    if (Tss2_MU_TPM2B_PRIVATE_Unmarshal(key.privateArea.data(), key.privateArea.size(), &at, &priv)) die("raw priv");
    const TSS2_RC loaded = Esys_Load(esys_, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub, &key_);
    Esys_FlushContext(esys_, parent);
    if (loaded) die("raw load");
    qseal::PublicPoint point{0x04};
    const TPMS_ECC_POINT& q = pub.publicArea.unique.ecc;
    if (q.x.size > 32 || q.y.size > 32) die("raw point");
    std::memcpy(point.data() + 33 - q.x.size, q.x.buffer, q.x.size);
    std::memcpy(point.data() + 65 - q.y.size, q.y.buffer, q.y.size);
    verifier_.emplace(point);
  }
  ~RawTpm() {
    Esys_FlushContext(esys_, key_);
    Esys_Finalize(&esys_);
    Tss2_TctiLdr_Finalize(&tcti_);
  }
  // What the TPM signed last, for verify().
  void sign() {
    if (qseal::bench::rawSign(esys_, key_, digest_.data(), last_.data())) die("raw sign");
  }
  void verify() const {
    if (!verifier_->verifies(digest_, last_)) die("raw signature does not verify");
  }

 private:
  qseal::Digest digest_{};
  qseal::RawSignature last_{};
  std::optional<qseal::Es256Verifier> verifier_;
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  ESYS_TR key_ = ESYS_TR_NONE;
};

}  // namespace

int run(int rounds) {
  const std::string baseline = beside("tpm-baseline"), minimal = beside("minimal-c");
  if (access(baseline.c_str(), X_OK) != 0 || access(minimal.c_str(), X_OK) != 0)
    die("needs " + baseline + " and " + minimal + " (build the tpm-baseline and minimal-c targets)");
  qseal::testing::TempDir scratch;
  const std::string root = scratch.path();
  std::filesystem::create_directories(root + "/run");
  std::filesystem::create_directories(root + "/home");
  qseal::testing::Swtpm chip;
  const std::string site = "https://bench.example";
  // HOME and XDG_CACHE_HOME in the scratch directory: nothing of the user's.
  const Env withCache = {{"QUORVEL_SEAL_TCTI", chip.tcti()}, {"QUORVEL_SEAL_HOME", root + "/store"},
                         {"XDG_RUNTIME_DIR", root + "/run"}, {"HOME", root + "/home"},
                         {"XDG_CACHE_HOME", root + "/home/cache"}};
  Env noRuntime = withCache;
  noRuntime["XDG_RUNTIME_DIR"] = std::nullopt;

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
  const std::string ctxPath = qseal::parentCachePath(root + "/run", chip.tcti());
  if (access(ctxPath.c_str(), R_OK) != 0) die("no saved parent context");

  std::vector<double> warmHost, warmRaw, warmVerify, warmPipe, coldSign, coldBase, coldNoRuntime, coldHello, coldHelloBase;
  Child echo = spawn(minimal, {}, {});
  for (int r = 0; r < rounds; ++r) {
    const std::string sign = signRequest();
    // The raw key first: once the running host holds its parent and its
    // key, swtpm has one slot left.
    std::optional<RawTpm> raw;
    raw.emplace(chip.tcti(), ctxPath, *keyFile);
    Child host = spawn(QSEAL_BINARY, {}, withCache);
    sendAll(host.in, sign);
    if (readFrame(host.out).find("\"sig\"") == std::string::npos) die("first sign failed");
    for (int i = 0; i < 200; ++i) {
      warmHost.push_back(micros([&] {
        sendAll(host.in, sign);
        if (readFrame(host.out).find("\"sig\"") == std::string::npos) die("warm sign failed");
      }));
      warmRaw.push_back(micros([&] { raw->sign(); }));
      warmVerify.push_back(micros([&] { raw->verify(); }));
      warmPipe.push_back(micros([&] {
        sendAll(echo.in, sign);
        readFrame(echo.out);
      }));
    }
    finish(host);
    raw.reset();
    for (int i = 0; i < 40; ++i) {
      coldSign.push_back(micros([&] {
        if (once(QSEAL_BINARY, {}, withCache, sign).find("\"sig\"") == std::string::npos) die("cold sign failed");
      }));
      coldBase.push_back(micros([&] { once(baseline, {"sign", chip.tcti(), ctxPath, derPath}, {}, ""); }));
      coldHello.push_back(micros([&] {
        if (once(QSEAL_BINARY, {}, withCache, hello).find("\"chip\":true") == std::string::npos) die("hello");
      }));
      coldHelloBase.push_back(micros([&] { once(baseline, {"hello", chip.tcti()}, {}, ""); }));

      if (i % 4 == 0)
        coldNoRuntime.push_back(micros([&] {
          if (once(QSEAL_BINARY, {}, noRuntime, sign).find("\"sig\"") == std::string::npos) die("no-runtime sign");
        }));
    }
  }
  finish(echo);

  const double wh = median(warmHost), wr = median(warmRaw), wv = median(warmVerify), wp = median(warmPipe);
  const double cs = median(coldSign), cb = median(coldBase), cn = median(coldNoRuntime);
  const double ch = median(coldHello), chb = median(coldHelloBase);
  std::printf("medians over %d rounds (microseconds)\n", rounds);
  std::printf(
      "warm sign: host %.0f; Sign on a loaded key %.0f + OpenSSL verify %.1f + minimal-c pipe %.0f = %.0f; "
      "ratio %.3f (target <= 1.15); without the verify in the baseline %.3f\n",
      wh, wr, wv, wp, wr + wv + wp, wh / (wr + wv + wp), wh / (wr + wp));
  std::printf("cold sign, saved parent context: host %.0f; tpm-baseline %.0f; ratio %.3f (target <= 1.20)\n", cs,
              cb, cs / cb);
  std::printf("cold sign, no XDG_RUNTIME_DIR: host %.0f; ratio to baseline %.3f\n", cn, cn / cb);
  std::printf("cold hello: host %.0f; tpm-baseline %.0f; ratio %.3f (target <= 1.20)\n", ch, chb, ch / chb);
  return 0;
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("TSS2_LOG", "all+none", 1);
  try {
    return run(argc > 1 ? std::atoi(argv[1]) : 5);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tpm_bench: %s\n", e.what());
    return 1;
  }
}
