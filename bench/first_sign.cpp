// The first sign of a session key in a host process that has just made it
// (create, then sign: the key changes from the site's computer key, which
// signed the seal, to the session key), on a private swtpm behind
// tpm2-abrmd; the median over fresh hosts, in milliseconds. A host that
// starts its TCTI again at that change pays a new connection to the manager
// there (on a device, the device TCTI's start and its probe).
//   first_sign [HOST-BINARY [ROUNDS]]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec.h"
#include "support/host_process.h"
#include "support/resource_manager.h"
#include "support/temp_dir.h"

namespace t = qseal::testing;
using nlohmann::json;

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : QSEAL_BINARY;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 40;
  t::ResourceManager manager;
  t::TempDir dir;
  mkdir((dir / "run").c_str(), 0700);
  t::EnvChanges env = manager.env();
  env["QUORVEL_SEAL_TCTI"] = manager.tcti();
  env["QUORVEL_SEAL_HOME"] = dir / "store";
  env["XDG_RUNTIME_DIR"] = dir / "run";
  env["XDG_CACHE_HOME"] = dir / "cache";
  const std::string site = "https://app.example.com";
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    t::LiveHost host(env, binary);
    const json made = host.call({{"id", 1}, {"op", "create"}, {"site", site}});
    if (!made.value("ok", false)) {
      std::fprintf(stderr, "create failed: %s\n", made.dump().c_str());
      return 1;
    }
    const json header = {{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", made.at("jwk")}};
    const json claims = {{"jti", "first-sign-" + std::to_string(i) + "-00000"}, {"htm", "POST"},
                         {"htu", site + "/token"}, {"iat", static_cast<std::int64_t>(time(nullptr))}};
    const json sign = {{"id", 2}, {"op", "sign"}, {"site", site}, {"kid", made.at("kid")},
                       {"input", qseal::Codec::toB64url(header.dump()) + "." + qseal::Codec::toB64url(claims.dump())}};
    const auto t0 = std::chrono::steady_clock::now();
    const json signed_ = host.call(sign);
    const auto t1 = std::chrono::steady_clock::now();
    if (!signed_.value("ok", false)) {
      std::fprintf(stderr, "sign failed: %s\n", signed_.dump().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    host.finish();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("first sign after create, behind tpm2-abrmd: median %.2f ms, p10 %.2f, p90 %.2f (%d hosts)\n",
              ms[ms.size() / 2], ms[ms.size() / 10], ms[ms.size() * 9 / 10], rounds);
  return 0;
}
