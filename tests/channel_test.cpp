// The framed channel, driven through the real binary over pipes.
#include "channel.h"

#include <cstring>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "record.h"
#include "support/host_process.h"
#include "support/swtpm.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using testing::frame;
using testing::HostRun;
using testing::LiveHost;
using testing::StartOptions;
using testing::unframe;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class ChannelTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // No TPM answers here, so every answer is the same on every machine.
  testing::EnvChanges env{{"QUORVEL_SEAL_HOME", dir / "store"},
                          {"QUORVEL_SEAL_TCTI", "swtpm:path=" + (dir / "no-tpm")},
                          {"XDG_RUNTIME_DIR", dir.path()}};

  HostRun run(const std::string& input, const std::vector<std::string>& args = {}) {
    HostRun r = testing::runHost(input, args, env);
    EXPECT_EQ(r.err, "") << "the host writes nothing to stderr";
    return r;
  }

  std::vector<Json> answers(const HostRun& r) {
    std::vector<Json> out;
    for (const std::string& body : unframe(r.out)) out.push_back(Json::parse(body));
    return out;
  }
};

std::string raw(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

const Json kBadOrigin = Json::parse(R"({"id":null,"ok":false,"error":"bad_origin"})");

// A hello request padded with white space to exactly `size` bytes.
std::string helloOfSize(std::size_t size) {
  std::string body = R"({"op":"hello","id":"big"})";
  body.insert(body.size() - 1, size - body.size(), ' ');
  return body;
}

TEST_F(ChannelTest, EndsQuietlyOnAnUnusableFrame) {
  const std::string hello = frame(R"({"op":"hello"})");
  struct Case {
    const char* what;
    std::string input;
  };
  const Case cases[] = {
      {"empty input", ""},
      {"prefix cut short", raw({5, 0})},
      {"prefix without body", raw({5, 0, 0, 0})},
      {"body cut short", raw({20, 0, 0, 0}) + R"({"op":"hel)"},
      {"zero length, more after it", raw({0, 0, 0, 0}) + hello},
      {"over the limit, more after it", frame(helloOfSize(65537)) + hello},
      {"length 0xFFFFFFFF", raw({0xFF, 0xFF, 0xFF, 0xFF}) + hello},
  };
  for (const Case& c : cases) {
    HostRun r = run(c.input);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
  }
}

TEST_F(ChannelTest, AcceptsABodyOfExactlyTheLimit) {
  HostRun r = run(frame(helloOfSize(65536)));
  ASSERT_EQ(answers(r).size(), 1u);
  EXPECT_EQ(answers(r)[0]["id"], "big");
  EXPECT_EQ(answers(r)[0]["ok"], true);
}

TEST_F(ChannelTest, ReadsTheLengthInNativeByteOrder) {
  // 00 01 00 00 is 256 on a little-endian machine.
  HostRun r = run(raw({0x00, 0x01, 0x00, 0x00}) + helloOfSize(256));
  ASSERT_EQ(answers(r).size(), 1u);
  EXPECT_EQ(answers(r)[0]["version"], 1);
  const std::string& out = r.out;
  std::uint32_t n;
  std::memcpy(&n, out.data(), 4);
  EXPECT_EQ(n, out.size() - 4);
}

TEST_F(ChannelTest, AnswersUnreadableBodiesAndGoesOn) {
  const char* bodies[] = {"[1,2]", "\"hello\"", "42", "null", "true", "{", "not json", "{\"op\":\"hello\"} x",
                          "{\"op\":\"hello\",}", "{\"op\":\"hello\",\"id\":\"\xFF\"}",
                          "{\"op\":\"hello\",\"id\":1e400}"};
  std::string input;
  // A zero byte ends the text for some readers; here it makes the body unreadable.
  input += frame(std::string("{\"op\":\"hello\"}\0{", 16));
  for (const char* body : bodies) input += frame(body);
  // A byte-order mark is one of the things a JSON reader may ignore; this one does.
  input += frame("\xEF\xBB\xBF{\"op\":\"hello\",\"id\":\"after\"}");
  HostRun r = run(input);
  EXPECT_EQ(r.status, 0);
  std::vector<Json> got = answers(r);
  ASSERT_EQ(got.size(), std::size(bodies) + 2);
  EXPECT_EQ(got[0], kBadOrigin) << "zero byte";
  for (std::size_t i = 0; i < std::size(bodies); ++i) EXPECT_EQ(got[i + 1], kBadOrigin) << bodies[i];
  EXPECT_EQ(got.back()["id"], "after");
}

TEST_F(ChannelTest, AnswersFramesInOrder) {
  HostRun r = run(frame(R"({"op":"hello","id":1})") + frame(R"({"op":"nope","id":2})") +
                  frame(R"({"op":"hello","id":3})"));
  std::vector<Json> got = answers(r);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["id"], 1);
  EXPECT_EQ(got[1]["error"], "bad_origin");
  EXPECT_EQ(got[2]["id"], 3);
  for (const std::string& body : unframe(r.out)) EXPECT_EQ(body.find_first_of(" \n"), std::string::npos) << body;
}

TEST_F(ChannelTest, SurvivesAFrameDrippedByteByByte) {
  testing::LiveHost host(env);
  const std::string input = frame(R"({"op":"hello","id":"drip"})");
  for (char c : input) {
    host.sendRaw(std::string(1, c));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::optional<std::string> body = host.readFrame();
  ASSERT_TRUE(body);
  EXPECT_EQ(Json::parse(*body)["id"], "drip");
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(ChannelTest, RefusesDeepNestingWithoutCrashing) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 32,000 levels fit in one 64 KiB request; copying or writing them back would overflow the stack.
  HostRun r = run(frame(R"({"op":"hello","id":)" + nested(32000) + "}") +
                  frame(R"({"op":"hello","id":)" + nested(maxNesting - 1) + "}"));
  EXPECT_EQ(r.status, 0);
  std::vector<Json> got = answers(r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], kBadOrigin);
  EXPECT_EQ(got[1]["ok"], true);
  EXPECT_EQ(got[1]["id"], Json::parse(nested(maxNesting - 1)));
}

TEST(ParseRequest, LimitsNestingToTheTopLevelObjectAndBelow) {
  auto withId = [](std::size_t depth) {
    return R"({"op":"hello","id":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The request object is the first level.
  EXPECT_TRUE(parseRequest(withId(maxNesting - 1)).contains("id"));
  EXPECT_EQ(parseRequest(withId(maxNesting)), Json::parse(R"({"op":"invalid"})"));
  EXPECT_EQ(parseRequest("{}"), Json::object());
  // Brackets inside strings, escaped quotes included, are no nesting.
  const std::string brackets = std::string(2000, '[') + "\\\"" + std::string(2000, '{');
  EXPECT_EQ(parseRequest(R"({"op":"hello","id":")" + brackets + "\"}")["id"], Json::parse("\"" + brackets + "\""));
  // Closers do not make room for more openers than the limit.
  const std::string wide = R"({"a":)" + std::string(maxNesting, '[') + std::string(maxNesting, ']') + "}";
  EXPECT_EQ(parseRequest(wide), Json::parse(R"({"op":"invalid"})"));
}

// A browser that goes away closes the pipe the host answers on. The host
// then ends as at the end of its input, though its input is still open: no
// signal, no word on stderr, and whatever it wrote before the answer whole.
TEST_F(ChannelTest, EndsQuietlyWhenTheBrowserGoesAway) {
  QSEAL_REQUIRE_SWTPM();
  testing::Swtpm tpm;
  testing::EnvChanges withTpm = env;
  withTpm["QUORVEL_SEAL_TCTI"] = tpm.tcti();
  const std::string keys = dir / "store/keys";
  struct Case {
    const char* what;
    Json request;
    std::size_t records;  // in keys/ once the host has ended
  };
  const std::vector<Case> cases{
      {"hello", Json{{"id", 2}, {"op", "hello"}}, 0},
      {"create", Json{{"id", 2}, {"op", "create"}, {"site", "https://app.example.com"}}, 1},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir / "store");
    LiveHost host(withTpm, QSEAL_BINARY, StartOptions{.defaultSignals = true});
    EXPECT_EQ(host.call(Json{{"id", 1}, {"op", "hello"}})["ok"], true) << c.what;
    host.closeOutput();
    host.sendRaw(frame(c.request.dump()) + frame(R"({"id":3,"op":"hello"})"));
    const std::optional<int> status = host.waitForExit(10s);
    ASSERT_TRUE(status) << c.what << ": still running with no one to answer";
    EXPECT_EQ(*status, 0) << c.what << " (128 + 13 is SIGPIPE)";
    EXPECT_EQ(host.err(), "") << c.what;
    std::size_t records = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(keys, ec)) {
      EXPECT_TRUE(decodeRecord(testing::readText(entry.path().string()))) << c.what << ": " << entry.path();
      ++records;
    }
    EXPECT_EQ(records, c.records) << c.what;
  }
}

Json helloWithId(const std::string& id) { return Json{{"id", id}, {"op", "hello"}}; }

// Standard input may come non-blocking: a read that would block waits for
// input, wherever the writer pauses.
TEST_F(ChannelTest, WaitsForInputOnANonBlockingStdin) {
  LiveHost host(env, QSEAL_BINARY, StartOptions{.nonBlockingIn = true});
  const std::string whole = frame(helloWithId("first").dump());
  // Before anything, between prefix and body, mid-body.
  for (const std::string& part : {whole.substr(0, 4), whole.substr(4, 5), whole.substr(9)}) {
    std::this_thread::sleep_for(60ms);
    host.sendRaw(part);
  }
  const std::optional<std::string> answer = host.readFrame();
  ASSERT_TRUE(answer) << "the host took a read that would block for the end of its input";
  EXPECT_EQ(Json::parse(*answer)["id"], "first");
  EXPECT_EQ(host.call(helloWithId("second"))["id"], "second");
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(host.err(), "");
}

// Standard output may come non-blocking: a frame larger than the pipe goes
// out whole while the reader takes its time, and the next one after it.
TEST_F(ChannelTest, WritesWholeFramesToANonBlockingStdout) {
  LiveHost host(env, QSEAL_BINARY, StartOptions{.nonBlockingOut = true});
  // The answers echo their ids, so the long ones are many times the pipe;
  // all the requests together fit in the pipe to the host.
  const std::vector<std::string> ids{std::string(20000, 'a'), "small", std::string(40000, 'c')};
  for (const std::string& id : ids) host.sendRaw(frame(helloWithId(id).dump()));
  // Its answers still go out; and a host that cut one short ends rather than
  // leave this test waiting for the rest.
  host.closeInput();
  for (const std::string& id : ids) {
    std::this_thread::sleep_for(50ms);
    const std::optional<std::string> body = host.readFrame();
    ASSERT_TRUE(body) << "no answer for an id of " << id.size();
    const Json parsed = Json::parse(*body, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "a frame cut short: the stream is out of step";
    EXPECT_EQ(parsed["id"], id);
  }
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(host.err(), "");
}

TEST_F(ChannelTest, SelfTestPrintsOneLineWherevertheFlagStands) {
  const std::vector<std::vector<std::string>> argLists = {
      {"--self-test"}, {"a", "--self-test"}, {"--self-test", "b", "c"}, {"chrome-extension://x/", "--self-test"}};
  for (const auto& args : argLists) {
    HostRun r = run(frame(R"({"op":"hello"})"), args);
    EXPECT_EQ(r.out, "Quorvel Seal 1 - chip (Secure Enclave): no\n");
    EXPECT_EQ(r.status, 1);
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--self-test=1"}, {"--SELF-TEST"}, {"-self-test"}}) {
    HostRun r = run(frame(R"({"op":"hello","id":9})"), args);
    ASSERT_EQ(answers(r).size(), 1u) << args[0];
    EXPECT_EQ(answers(r)[0]["id"], 9);
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
}  // namespace qseal
