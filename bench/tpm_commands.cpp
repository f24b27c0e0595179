// The TPM commands each operation of the host costs, counted where they
// happen, printed as Markdown tables (scripts/tpm-commands puts them into
// BENCHMARKS.md):
//  (a) on a bare swtpm: the host's TCTI wrapped in pcap ("pcap:swtpm:...");
//  (b) through a private tpm2-abrmd on a private session bus, counted at the
//      TPM: the manager's own TCTI wrapped in pcap;
//  (c) what the Linux kernel's resource manager would send: the host's own
//      commands behind tpm2-abrmd ("pcap:tabrmd:...", so that it keeps to its
//      resource-manager ways) run through the kernel's rule;
//  (d) on /dev/tpmrm0, the device fixture's (tests/support/device_tpm.h) in
//      front of tpm2-abrmd, with no QUORVEL_SEAL_TCTI but pcap's: the host's
//      own commands, the device TCTI's start probe not among them.
// Each table is one run of the real binary over pipes.
//   tpm_commands [--check] [--binary PATH]
// --check: exit status 1 when a count passes its target (table below).
#include <sys/stat.h>

#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec.h"
#include "support/attest_check.h"
#include "support/credential.h"
#include "support/device_tpm.h"
#include "support/endorsed_swtpm.h"
#include "support/es256.h"
#include "support/host_process.h"
#include "support/resource_manager.h"
#include "support/swtpm.h"
#include "support/temp_dir.h"
#include "tpm_trace.h"

namespace {

using nlohmann::json;
using qseal::bench::decodeTpmTrace;
using qseal::bench::describe;
using qseal::bench::TpmExchange;
namespace t = qseal::testing;

constexpr std::uint32_t kSign = 0x15D;

// What each operation may cost: the most commands on a bare TPM and in the
// kernel's model, and whether a sign must be exactly one Sign. -1: no target.
struct Operation {
  std::string name;
  int bareMost;
  int kernelMost;
  bool oneSign;
  // Commands that must appear from `fewest` to `most` times, on every route.
  struct Times {
    std::uint32_t code;
    int fewest, most;
  };
  std::vector<Times> times = {};
};

constexpr std::uint32_t kCertify = 0x148, kLoad = 0x157, kCreatePrimary = 0x131, kActivateCredential = 0x147;

const std::vector<Operation> kOperations = {
    {"hello", 1, 4, false},
    {"warm sign (same key, again)", 1, 4, true},
    {"refused sign (wrong_site) of the key just used", 0, 0, false},
    // Behind a resource manager a change of key flushes the key it replaces
    // rather than starting the TCTI again (a device TCTI's start sends a
    // probe of its own, uncounted here, and waits a second on older
    // drivers): three commands by the kernel's rule.
    {"sign with a key other than the last one", 4, 22, false},
    {"first sign in a new process, saved parent context present", -1, -1, false},
    {"same, no XDG_RUNTIME_DIR (an earlier process ran so too)", -1, -1, false},
    {"warm create, known site", 6, 31, false},
    {"forget", -1, -1, false},
    // On a bare TPM a key loaded in an earlier request is flushed only once
    // ReadPublic shows it still there: another program may have flushed it
    // and loaded its own object at that handle. The attestation operations. A TPM may answer the first use of an
    // algorithm with TPM_RC_RETRY while it tests it (swtpm does for its ECC
    // ActivateCredential), and ESAPI sends the command again. ESAPI keeps to
    // itself the public area that opening a handle (Esys_TR_FromTPMPublic)
    // reads, and the host does not parse its undocumented serialisation: an
    // EK certificate index's size and readers (enroll) and a persistent EK's
    // template (activate) cost one NV_ReadPublic or ReadPublic more, by the
    // kernel's rule that command and its context swaps.
    {"enroll, a site's first: its attestation key made", 11, 45, false, {{kCreatePrimary, 0, 0}}},
    {"enroll again (a persistent EK matches its certificate)", 10, 47, false, {{kCreatePrimary, 0, 0}}},
    {"activate (persistent ECC P-384 EK, its own password)", 9, 61, false,
     {{kActivateCredential, 1, 2}, {kCreatePrimary, 0, 0}}},
    // The RSA row is measured without that retry: its targets leave room for one.
    {"activate, \"ek\":\"rsa\" (persistent RSA 2048 EK, PolicySecret)", 12, 89, false,
     {{kActivateCredential, 1, 2}, {kCreatePrimary, 0, 0}}},
    {"attest, the session key hot", 10, 90, false, {{kCertify, 2, 2}, {kLoad, 3, 3}}},
    {"warm sign after attest", 1, 4, true},
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "tpm_commands: %s\n", why.c_str());
  std::exit(2);
}

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::size_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// Waits until none of the traces grows for a while: tpm2-abrmd may still be
// saving and flushing after it has answered, or after a host has gone.
void waitQuiet(const std::vector<std::string>& paths) {
  std::vector<std::size_t> last;
  for (const auto& p : paths) last.push_back(sizeOf(p));
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    std::vector<std::size_t> now;
    for (const auto& p : paths) now.push_back(sizeOf(p));
    if (now == last) return;
    last = now;
  }
  fail("a trace kept growing");
}

// A slice of one trace: [from, to) of the file of process `process`.
struct Slice {
  std::string file;
  std::size_t from = 0, to = 0;
};

struct Measured {
  Slice host;                   // the host's own commands
  std::optional<Slice> manager;  // what tpm2-abrmd sent to the TPM meanwhile
};

struct Run {
  std::vector<Measured> ops;  // in the order of kOperations
};

std::string signRequest(int id, const std::string& site, const std::string& kid, const json& jwk,
                        const std::string& htu) {
  json header = {{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", jwk}};
  json claims = {{"jti", "tpm-commands-" + std::to_string(id)}, {"htm", "POST"}, {"htu", htu},
                 {"iat", static_cast<std::int64_t>(std::time(nullptr))}};
  std::string input = qseal::Codec::toB64url(header.dump()) + "." + qseal::Codec::toB64url(claims.dump());
  return json{{"id", id}, {"op", "sign"}, {"site", site}, {"kid", kid}, {"input", input}}.dump();
}

void expect(const json& answer, const std::string& what, const char* error = nullptr) {
  const bool good = error ? answer.value("error", "") == error : answer.value("ok", false);
  if (!good) fail(what + ": " + answer.dump());
}

// Runs every operation against one TPM route; the host reaches the TPM
// through hostTcti, and `manager` (if any) is tpm2-abrmd's trace. The hosts'
// store and traces go under root.
Run runOperations(const t::TempDir& root, const std::string& binary, const std::string& hostTcti,
                  const t::EnvChanges& routeEnv, const std::optional<std::string>& manager,
                  const std::string& credentials, const std::vector<std::string>& launcher = {}) {
  t::StartOptions options;
  options.launcher = launcher;
  mkdir((root / "run").c_str(), 0700);
  mkdir((root / "home").c_str(), 0700);
  int processes = 0;
  auto envFor = [&](bool runtimeDir, std::string& trace) {
    trace = root / ("host-" + std::to_string(processes++) + ".pcap");
    t::EnvChanges e = routeEnv;
    e["QUORVEL_SEAL_TCTI"] = hostTcti;
    e["QUORVEL_SEAL_HOME"] = root / "store";
    e["HOME"] = root / "home";
    e["XDG_CACHE_HOME"] = root / "home/cache";
    e["XDG_CONFIG_HOME"] = root / "home/config";
    e["XDG_RUNTIME_DIR"] = runtimeDir ? std::optional<std::string>(root / "run") : std::nullopt;
    e["TCTI_PCAP_FILE"] = trace;
    e["TSS2_LOG"] = "all+none";
    return e;
  };
  auto traces = [&](const std::string& host) {
    std::vector<std::string> all{host};
    if (manager) all.push_back(*manager);
    return all;
  };
  const std::string site = "https://bench.example";
  std::string trace;

  // Two keys of one site, made by a process of their own (not counted).
  auto made = t::unframe(t::runHost(t::frame(json{{"id", 1}, {"op", "create"}, {"site", site}}.dump()) +
                                        t::frame(json{{"id", 2}, {"op", "create"}, {"site", site}}.dump()),
                                    {}, envFor(true, trace), binary, options)
                             .out);
  if (made.size() != 2) fail("setup: no answers");
  const json first = json::parse(made[0]), second = json::parse(made[1]);
  expect(first, "setup create");
  expect(second, "setup create");
  const std::string k1 = first.at("kid"), k2 = second.at("kid");
  const json j1 = first.at("jwk"), j2 = second.at("jwk");

  Run run;
  run.ops.resize(kOperations.size());
  auto measure = [&](std::size_t op, const std::string& hostTrace, const std::function<void()>& body) {
    waitQuiet(traces(hostTrace));
    Measured m{{hostTrace, sizeOf(hostTrace), 0}, std::nullopt};
    if (manager) m.manager = Slice{*manager, sizeOf(*manager), 0};
    body();
    waitQuiet(traces(hostTrace));
    m.host.to = sizeOf(hostTrace);
    if (manager) m.manager->to = sizeOf(*manager);
    run.ops[op] = m;
  };

  {
    std::string live;
    // Started for an extension that the machine's policy lets enroll with the site.
    const std::string extension = "chrome-extension://fminjgohjljlabpmlbpbpmfnnllagemg/";
    std::filesystem::create_directories(root / "home/config/quorvel-seal");
    std::ofstream(root / "home/config/quorvel-seal/attestation-allow") << extension << " " << site << "\n";
    t::StartOptions forExtension = options;
    forExtension.args = {extension};
    t::LiveHost host(envFor(true, live), binary, forExtension);
    int id = 10;
    auto call = [&](const std::string& body) { host.sendRaw(t::frame(body)); auto a = host.readFrame();
      if (!a) fail("the host closed its output");
      return json::parse(*a); };
    measure(0, live, [&] { expect(call(R"({"id":1,"op":"hello"})"), "hello"); });
    expect(call(signRequest(++id, site, k1, j1, site + "/token")), "first sign");
    measure(1, live, [&] { expect(call(signRequest(++id, site, k1, j1, site + "/token")), "warm sign"); });
    measure(2, live, [&] {
      expect(call(signRequest(++id, site, k1, j1, "https://elsewhere.example/token")), "refused sign", "wrong_site");
    });
    measure(3, live, [&] { expect(call(signRequest(++id, site, k2, j2, site + "/token")), "other key"); });
    std::string k3;
    measure(6, live, [&] {
      json a = call(json{{"id", ++id}, {"op", "create"}, {"site", site}}.dump());
      expect(a, "warm create");
      k3 = a.at("kid");
    });
    measure(7, live, [&] { expect(call(json{{"id", ++id}, {"op", "forget"}, {"site", site}, {"kid", k3}}.dump()), "forget"); });
    json enrolled;
    measure(8, live, [&] { expect(enrolled = call(json{{"id", ++id}, {"op", "enroll"}, {"site", site}}.dump()), "enroll"); });
    measure(9, live, [&] { expect(call(json{{"id", ++id}, {"op", "enroll"}, {"site", site}}.dump()), "enroll again"); });
    const json rsa = call(json{{"id", ++id}, {"op", "enroll"}, {"site", site}, {"ek", "rsa"}}.dump());
    expect(rsa, "enroll rsa");
    const auto akName = t::nameOf(*t::parsePublicArea(t::b64urlDecodeIndependently(enrolled.at("ak"))));
    for (std::size_t op : {10u, 11u}) {
      const json& answer = op == 10 ? enrolled : rsa;
      const t::Challenge c =
          t::makeCredential(credentials, t::b64urlDecodeIndependently(answer.at("ek").at("public")), akName);
      json request = {{"id", ++id}, {"op", "activate"}, {"site", site}, {"credentialBlob", c.credentialBlob},
                      {"encryptedSecret", c.encryptedSecret}};
      if (op == 11) request["ek"] = "rsa";
      measure(op, live, [&] {
        const json a = call(request.dump());
        expect(a, "activate");
        if (t::b64urlDecodeIndependently(a.at("credential")) != c.secret) fail("activate: another secret");
      });
    }
    expect(call(signRequest(++id, site, k1, j1, site + "/token")), "sign before attest");
    measure(12, live, [&] {
      expect(call(json{{"id", ++id}, {"op", "attest"}, {"site", site}, {"kid", k1}, {"nonce", "bench-nonce-000001"}}
                      .dump()),
             "attest");
    });
    measure(13, live, [&] { expect(call(signRequest(++id, site, k1, j1, site + "/token")), "warm sign after attest"); });
    if (host.finish() != 0) fail("the live host failed");
  }
  auto oneShot = [&](std::size_t op, bool runtimeDir, bool counted) {
    t::EnvChanges env = envFor(runtimeDir, trace);
    const std::string hostTrace = trace;
    auto body = [&] {
      auto out = t::unframe(t::runHost(t::frame(signRequest(99, site, k1, j1, site + "/token")), {}, env, binary, options).out);
      if (out.size() != 1) fail("one-shot sign: no answer");
      expect(json::parse(out[0]), "one-shot sign");
    };
    if (counted) measure(op, hostTrace, body);
    else body();
  };
  oneShot(4, true, true);
  oneShot(5, false, false);
  oneShot(5, false, true);
  return run;
}

std::vector<TpmExchange> exchangesIn(const Slice& s) {
  return qseal::bench::sliceOf(decodeTpmTrace(readFile(s.file)), s.from, s.to);
}

std::vector<std::uint32_t> codesOf(const std::vector<TpmExchange>& exchanges) {
  std::vector<std::uint32_t> out;
  for (const auto& e : exchanges) out.push_back(e.code);
  return out;
}

// The kernel's commands for a slice: the whole process is fed through, so
// objects held before the slice count in it.
std::vector<std::uint32_t> kernelCodesOf(const Slice& s) {
  const auto trace = decodeTpmTrace(readFile(s.file));
  const auto sent = qseal::bench::kernelModel(trace);
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < trace.size(); ++i)
    if (trace[i].offset >= s.from && trace[i].offset < s.to) out.insert(out.end(), sent[i].begin(), sent[i].end());
  return out;
}

struct Row {
  std::vector<std::uint32_t> codes;
};

std::string targetText(const Operation& op, int most) {
  std::string t = most < 0 ? "" : op.oneSign ? std::to_string(most) + ", one of them a Sign" : "\u2264 " + std::to_string(most);
  for (const Operation::Times& n : op.times) {
    if (!t.empty()) t += "; ";
    t += (n.fewest == n.most ? std::to_string(n.most) : std::to_string(n.fewest) + "\u2013" + std::to_string(n.most)) +
         " " + describe({n.code});
  }
  return t.empty() ? "\u2014" : t;
}

// Prints a table; returns the misses.
int table(const std::string& title, const std::vector<Row>& rows, bool kernel, bool targets) {
  std::printf("\n#### %s\n\n| operation | TPM commands | count |%s\n|---|---|---|%s\n", title.c_str(),
              targets ? " target |" : "", targets ? "---|" : "");
  int misses = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Operation& op = kOperations[i];
    const auto& codes = rows[i].codes;
    const int most = kernel ? op.kernelMost : op.bareMost;
    std::size_t signs = 0;
    for (auto c : codes) signs += c == kSign;
    bool miss = most >= 0 && (static_cast<int>(codes.size()) > most || (op.oneSign && signs != 1));
    for (const Operation::Times& t : op.times) {
      const int n = static_cast<int>(std::count(codes.begin(), codes.end(), t.code));
      miss = miss || n < t.fewest || n > t.most;
    }
    if (targets) {
      std::printf("| %s | %s | %zu | %s%s |\n", op.name.c_str(), describe(codes).c_str(), codes.size(),
                  targetText(op, most).c_str(), miss ? " **missed**" : "");
    } else {
      std::printf("| %s | %s | %zu |\n", op.name.c_str(), describe(codes).c_str(), codes.size());
    }
    if (miss && targets) {
      std::fprintf(stderr, "tpm_commands: %s: \"%s\" costs %zu (%s), target %s\n", title.c_str(), op.name.c_str(),
                   codes.size(), describe(codes).c_str(), targetText(op, most).c_str());
      ++misses;
    }
  }
  return misses;
}

}  // namespace

int main(int argc, char** argv) {
  bool check = false;
  std::string binary = QSEAL_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--check") check = true;
    else if (a == "--binary" && i + 1 < argc) binary = argv[++i];
    else fail("usage: tpm_commands [--check] [--binary PATH]");
  }
  if (!t::endorsedSwtpmInstalled() || !t::resourceManagerInstalled())
    fail("needs swtpm, swtpm_setup, tpm2-abrmd and dbus");
  try {
    std::vector<Row> bare, atTpm, kernel, device;
    // Credentials are made by a TPM of the relying party's own.
    t::Swtpm credentials;
    {
      t::EndorsedSwtpm chip;
      t::TempDir root;
      Run r = runOperations(root, binary, "pcap:" + chip.tcti(), {}, std::nullopt, credentials.tcti());
      for (const auto& m : r.ops) bare.push_back({codesOf(exchangesIn(m.host))});
    }
    {
      t::TempDir dir;
      const std::string managerTrace = dir / "abrmd.pcap";
      t::EndorsedSwtpm chip;
      t::ResourceManager manager(
          {"pcap:", {{"TCTI_PCAP_FILE", managerTrace}, {"TSS2_LOG", "all+none"}}, chip.tcti()});
      t::TempDir root;
      Run r = runOperations(root, binary, "pcap:" + manager.tcti(), manager.env(), managerTrace, credentials.tcti());
      for (const auto& m : r.ops) {
        atTpm.push_back({codesOf(exchangesIn(*m.manager))});
        kernel.push_back({kernelCodesOf(m.host)});
      }
    }
    const std::string noDevice = t::deviceFixtureMissing();
    if (noDevice.empty()) {
      t::DeviceTpm chip({.endorsed = true});
      t::TempDir root;
      Run r = runOperations(root, binary, "pcap:" + t::DeviceTpm::tcti(t::DeviceNode::tpmrm0), {}, std::nullopt,
                            credentials.tcti(), chip.enter());
      for (const auto& m : r.ops) device.push_back({codesOf(exchangesIn(m.host))});
    }
    int misses = table("Bare TPM (swtpm; the host's TCTI in pcap)", bare, false, true);
    misses += table("Behind tpm2-abrmd, counted at the TPM (abrmd's TCTI in pcap)", atTpm, false, false);
    misses += table("Kernel resource manager (/dev/tpmrm0), by its rule, from the host's own commands behind tpm2-abrmd",
                    kernel, true, true);
    if (device.empty()) {
      std::printf("\n#### On /dev/tpmrm0 (the device fixture)\n\nNot measured: %s.\n", noDevice.c_str());
    } else {
      misses += table("On /dev/tpmrm0 (the device fixture in front of tpm2-abrmd; the host's TCTI in pcap)", device,
                      false, false);
    }
    std::fflush(stdout);
    if (check && misses > 0) {
      std::fprintf(stderr, "tpm_commands: %d count(s) past target\n", misses);
      return 1;
    }
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return 0;
}
