// The length-prefixed message channel with the browser: a 4-byte native-order
// length, then that many bytes of JSON, in both directions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qseal {

struct Helper;

// The largest request body accepted, in bytes; 65536 itself is accepted.
inline constexpr std::int64_t maxMessage = 65536;

// Deeper requests are unreadable: copying or writing a value nested tens of
// thousands of levels deep would overflow the stack.
inline constexpr std::size_t maxNesting = 512;

// Reads one frame from fd, waiting for input on a non-blocking descriptor.
// Nothing when the channel is over (end of input, a length of 0 or over
// maxMessage, a body cut short). A body that is not a JSON object, or nests
// deeper than maxNesting, gives the substitute request {"op":"invalid"}.
std::optional<nlohmann::json> readMessage(int fd);

// Parses a request body as readMessage does.
nlohmann::json parseRequest(std::string_view body);

// Writes one frame straight to fd, retrying short writes and EINTR, and
// waiting on a non-blocking descriptor until the whole frame is out. False
// when the descriptor refused the write (EPIPE: the reader has gone).
bool writeMessage(int fd, std::string_view body);

// Answers frames from `in` on `out` until the channel is over, until an
// answer cannot be written, or until SIGTERM, SIGINT or SIGHUP arrives: a
// request being served is answered first. With the watchdog running it takes
// these three, and the loop learns of them on its stop descriptor, owning
// each answer only once the watchdog has not answered it already; without,
// they are blocked for good from the first call and taken only while the
// loop waits for input. A write to a reader that has gone fails with EPIPE
// only where SIGPIPE is ignored; otherwise the signal ends the process.
void runChannel(const Helper& helper, int in, int out);

// The longest the self-test waits for its answer.
inline constexpr std::chrono::milliseconds kSelfTestLimit{10000};

// Answers one built-in "hello", prints the report line on `out` and returns
// the exit status: 0 when a key store is present, else 1. A diagnostic must
// not hang: when no answer has come within `limit` (a TPM that does not
// answer, and a TCTI that waits for ever), it prints the "no" line and ends
// the process with status 1 at once.
int selfTest(const Helper& helper, int out, std::chrono::milliseconds limit = kSelfTestLimit);

}  // namespace qseal
