// The host's answer bound where nothing can wake the main thread: a TPM call
// held in the kernel (a device driver's poll waits uninterruptibly for the
// command in flight, and its close for the command to end), a TCTI that
// waits on pipes, a socket's connect. One persistent thread keeps a deadline
// for each wait on the TPM; past it, it answers the request in flight with
// the frame prepared when the request was read, closes the host's input and
// output and ends the process without running a destructor (each would call
// into the TCTI that is stuck). The same thread takes the stop signals.
//
// One process-wide watchdog, started by main after the sandbox is in force
// (a thread started earlier would keep the sandbox's wider first domain);
// every call here does nothing while none runs, as in tests that use the
// channel or a key service in their own process.
#pragma once

#include <chrono>
#include <string>

namespace qseal {

// How long past a wait's own bound the watchdog lets the host be: where the
// TCTI gives up by itself (a socket poll, a device timeout), it does so
// first, and the request fails without ending the host.
inline constexpr std::chrono::milliseconds kWatchdogGrace{1000};

// Starts the watchdog thread on the host's request descriptor `in` and
// answer descriptor `out`. SIGTERM, SIGINT and SIGHUP are blocked in the
// calling thread first, and so in every thread started after it; the
// watchdog alone takes them. False, and nothing changed, when no thread can
// be started: the host then has no bound beyond the TCTI's own.
bool startWatchdog(int in, int out);

// The main thread read a request. `fallback` is the whole frame (length and
// body) to answer it with should the host have to end before its own
// answer; empty when none fits in one write to a pipe (PIPE_BUF): the host
// then ends without an answer, never with half of one.
void requestBegins(std::string fallback);

// The main thread is about to write its answer: true when the answer is its
// own to write. False once the watchdog owns it: the main thread then writes
// nothing more, and the process ends within moments.
bool claimAnswer();

// Readable once a stop signal has come: the main thread waits for input on
// it beside its input, and ends as at the end of input. -1 without a
// watchdog. A stop signal taken while a request is served ends the host
// after its answer.
int stopDescriptor();
// A stop signal has come (for waits of the host's own, such as a lock).
bool stopRequested();

// Around each wait on the TPM, from a command's transmit to its whole answer
// and each start of a TCTI: the watchdog ends the host at limit + grace
// after the wait began, unless waitEnds() came first. A wait that failed is
// left open: what follows it (the TCTI's close, which on a device waits for
// the command in flight) is bounded by the same deadline until the next
// wait begins or the answer is claimed.
void waitBegins(std::chrono::milliseconds limit);
void waitEnds();

// Ends the host from any thread, now: answers the request in flight with
// its fallback frame unless its answer was claimed, closes the host's input
// and output, and ends the process with status 1 without running a
// destructor. For a host that cannot go on (a link that cannot be made
// again) as much as for a stuck one.
[[noreturn]] void endHost();

}  // namespace qseal
