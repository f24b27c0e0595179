// The request handler: turns one request object into one answer object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "attest_policy.h"
#include "store.h"

namespace qseal {

using Json = nlohmann::json;

// Wall-clock seconds since the Unix epoch, truncated toward zero.
std::int64_t systemSeconds();

struct Helper {
  std::shared_ptr<SealStore> store;
  std::function<std::int64_t()> now = systemSeconds;
  // Which sites "enroll" may answer for which extension; by default none.
  AttestationPolicy policy = {};
  // The extension the browser started the host for (Caller::name); empty for none.
  std::string caller = {};

  // Never fails. On success the operation's members plus "id" and "ok" true;
  // on failure exactly "id", "ok" false and "error". The request's "id" is
  // moved into the answer, not copied.
  Json answer(Json request) const;

 private:
  Json route(const Json& request) const;
  Json create(const std::string& site, const std::vector<std::string>& extra) const;
  Json seal(const std::string& site, const std::string& jkt) const;
  Json sign(const std::string& site, const std::string& kid, const std::string& input) const;
};

// The error code the peer sees for the exception in flight; call only from
// inside a catch block.
std::string_view currentErrorCode();

}  // namespace qseal
