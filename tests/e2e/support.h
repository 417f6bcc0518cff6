#pragma once

// Helpers for the end-to-end tests: a temporary directory, the gateway binary
// as a child process with its output captured, and plain blocking loopback
// sockets for clients and servers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "ports.h"

namespace e2e {

using namespace std::chrono_literals;

// The path of the zelt-gateway binary under test.
std::string GatewayBinary();
// A build of it whose TLS handshakes time out after one second, not 60, and
// whose transport handshakes after two seconds, not 30.
std::string ShortHandshakeGatewayBinary();
// A build of it whose transport connections time out after two seconds of
// silence, not 60.
std::string ShortInactivityGatewayBinary();
// A build of it whose transport connections share a buffer budget of 24 MiB,
// not the smaller of 1 GiB and a quarter of the memory.
std::string SmallBudgetGatewayBinary();
// The budget of that build.
constexpr std::size_t kSmallBudget = std::size_t{24} << 20;

// A fresh directory under the system's temp dir, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path &path() const { return path_; }
  // Writes `text` to `name` inside the directory and returns the full path.
  std::string Write(const std::string &name, const std::string &text) const;

 private:
  std::filesystem::path path_;
};

// The real zelt-gateway binary, started with `args`, its standard output and
// error captured into files of `dir`. Whenever it ends (on its own, stopped,
// or killed), its standard error is read: a sanitizer's report there
// (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer's "runtime
// error", ThreadSanitizer) fails the running test with the whole text, as
// does a gateway that had to be killed because it did not end in time; any
// other exit than 0 prints it, so that a crash report is not lost with `dir`.
class GatewayProcess {
 public:
  // `launcher` (for example {"prlimit", "--nofile=32"}) runs `binary`.
  GatewayProcess(const std::vector<std::string> &args, const std::filesystem::path &dir,
                 const std::vector<std::string> &launcher = {},
                 const std::string &binary = GatewayBinary());
  // Stops a gateway still running, as Stop does.
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess &) = delete;
  GatewayProcess &operator=(const GatewayProcess &) = delete;

  // Ends the gateway, the way every test ends those it started: SIGTERM,
  // unless a stop was asked for already (SIGTERM or SIGINT through Signal),
  // so that it exits in order and the leak check runs; SIGKILL only once
  // `grace` has passed, which fails the test. Returns the exit status as Wait
  // does.
  int Stop(std::chrono::milliseconds grace = 10s);
  // Waits for the exit and returns the exit status (-1 when it did not end in
  // time, after which the process is killed and the test fails); a signal
  // death gives 128 + N.
  int Wait(std::chrono::milliseconds timeout = 20s);
  void Signal(int signal);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls standard output until it contains `needle` `count` times.
  bool WaitForOutput(const std::string &needle, std::chrono::milliseconds timeout = 10s,
                     int count = 1) const;
  // Waits until the gateway serves: `bridges` bridge lines are out and every
  // lane they name listens (a TCP lane's socket listens, a transport lane's
  // socket is bound). False when the process ends or `timeout` passes first.
  bool WaitReady(int bridges = 1, std::chrono::milliseconds timeout = 10s);
  // The process id (a launcher execs the binary, so it is the binary's too).
  int pid() const { return pid_; }

 private:
  // Records the exit status `status` and checks standard error (see above).
  void Ended(int status);

  int pid_ = -1;
  int status_ = -1;
  bool ended_ = false;
  bool stop_asked_ = false;
  std::filesystem::path out_, err_;
};

// Whether `text` holds a sanitizer's report.
bool HasSanitizerReport(const std::string &text);

// Counts occurrences of `needle` in `text`.
int Count(const std::string &text, const std::string &needle);
// Whether `parts` occur in `text` in this order.
bool InOrder(const std::string &text, const std::vector<std::string> &parts);
// The lines of `text` that contain `needle`, in order.
std::vector<std::string> LinesWith(const std::string &text, const std::string &needle);
// The line (at info, as "name|level|text") that session `uid` logs as it
// closes after carrying `up` bytes from its client to its server and `down`
// bytes back.
std::string StatsLine(uint32_t uid, std::size_t up, std::size_t down);

// Blocking loopback sockets.
int Listen(uint16_t port);                                          // listening socket on 127.0.0.1
int Accept(int listener, std::chrono::milliseconds timeout = 10s);  // -1 on time-out
int Connect(uint16_t port, std::chrono::milliseconds timeout = 10s);  // retries until it connects
bool SendAll(int fd, const void *data, std::size_t size);
// Reads until end of stream (or `limit` bytes); returns what was read.
std::vector<uint8_t> ReadAll(int fd, std::size_t limit = SIZE_MAX);
void ShutdownWrite(int fd);
void Reset(int fd);  // closes with a reset (SO_LINGER 0)
void Close(int fd);
// Sends `out` and then half-closes, while reading everything the peer sends
// until its end of stream.
std::vector<uint8_t> Exchange(int fd, const std::vector<uint8_t> &out);
bool WaitClosedByPeer(int fd, std::chrono::milliseconds timeout = 10s);
// How a peer's stream ended, as `ReadToEnd` saw it.
enum class End { eof, reset, timeout };
inline void PrintTo(End end, std::ostream *os) {
  *os << (end == End::eof ? "end of stream" : end == End::reset ? "reset" : "time-out");
}
// Reads until the peer's end of stream, a reset or the time-out; `got`
// receives what arrived before.
End ReadToEnd(int fd, std::vector<uint8_t> &got, std::chrono::milliseconds timeout = 10s);

std::vector<uint8_t> RandomBytes(std::size_t size, uint32_t seed);
std::string Sha256(const std::vector<uint8_t> &data);

}  // namespace e2e

namespace e2e {
// Whether the sanitizers run: every packet is slower, and freed memory is
// held back for a while.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// The resident memory (KiB) and the open descriptors of process `pid`.
struct Footprint {
  long rss_kib = 0;
  int fds = 0;
};
Footprint FootprintOf(int pid);
// The footprint of process `pid` once it holds at most `fds` descriptors, or
// after `timeout`.
Footprint SettledFootprint(int pid, int fds, std::chrono::milliseconds timeout = 5s);
// A listening socket on `address` (e.g. "127.0.0.2").
int ListenOn(const char *address, uint16_t port);
// A logging file that writes "gateway" and "s2s" at debug as "name|level|text".
extern const char *kDebugLogging;
}  // namespace e2e
