// ProofGuard::hasDuplicateKeys on arbitrary bytes. It must never throw or
// crash, and on every text the JSON reader accepts it must agree with a
// second opinion: the reader's own member names, collected per object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "proof.h"

namespace {

using Json = nlohmann::json;

// Sees every member name after the reader has resolved its escapes.
class NameCollector final : public nlohmann::json_sax<Json> {
 public:
  bool repeated = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    open_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!open_.back().insert(name).second) repeated = true;
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<std::set<std::string>> open_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool answer = qseal::ProofGuard::hasDuplicateKeys(text);

  // The reader takes a zero byte for the end of the text, so it would judge
  // only a prefix; no JSON text holds one.
  if (text.find('\0') != std::string_view::npos) return 0;
  NameCollector collector;
  bool valid = false;
  try {
    valid = Json::sax_parse(text.begin(), text.end(), &collector);
  } catch (const Json::exception&) {
    valid = false;
  }
  if (valid && answer != collector.repeated) std::abort();
  return 0;
}
