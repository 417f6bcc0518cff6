/*
 * Runs the gateway as a child process and gives tests the files, sockets, text searches and
 * process figures they check it with. The child writes its standard output and error into files,
 * so a test that reads late never blocks it on a full pipe, and each look at the output reads the
 * file afresh. Stop, Wait and Signal rest on Running, which reaps the child without blocking;
 * whichever call reaps it hands the status to Ended, which then judges standard error. The socket
 * helpers deal in plain descriptors that the caller must close, and a failed Listen, Accept or
 * Connect gives -1.
 */
#include "support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

extern char **environ;

namespace e2e {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "zelt-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ holds the real name only after this call.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string &name, const std::string &text) const {
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  // The unnamed stream is flushed and closed at the end of this statement, so a process started
  // with the returned path finds the whole text.
  std::ofstream(p) << text;
  return p.string();
}

std::string GatewayBinary() {
  return ZELT_GATEWAY_BIN;
}

std::string ShortHandshakeGatewayBinary() {
  return ZELT_GATEWAY_SHORT_HANDSHAKE_BIN;
}

std::string ShortInactivityGatewayBinary() {
  return ZELT_GATEWAY_SHORT_INACTIVITY_BIN;
}

std::string SmallBudgetGatewayBinary() {
  return ZELT_GATEWAY_SMALL_BUDGET_BIN;
}

Footprint FootprintOf(int pid) {
  Footprint f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // The six characters of "VmRSS:" are cut off; stol then skips the blanks and stops at the unit.
  // Without such a line rss_kib stays 0.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::stol(line.substr(6));
  // Throws when the directory cannot be opened, so the process must still exist.
  for ([[maybe_unused]] const auto &entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++f.fds;
  return f;
}

Footprint SettledFootprint(int pid, int fds, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Footprint f = FootprintOf(pid);
  // On a time-out the last look is returned although it still holds more than `fds`, so the caller
  // has to compare the count itself.
  while (f.fds > fds && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    f = FootprintOf(pid);
  }
  return f;
}

GatewayProcess::GatewayProcess(const std::vector<std::string> &args,
                               const std::filesystem::path &dir,
                               const std::vector<std::string> &launcher, const std::string &binary)
    : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC means that a second gateway started on the same `dir` overwrites the output of the
  // first.
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The gateway gets nothing else of this process: no listener of a test's
  // server, no port hold, no client socket.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // With the launcher {"prlimit", "--nofile=32"} the child's argv is prlimit, --nofile=32, binary,
  // args; without one the binary itself is argv[0], the program that posix_spawnp starts.
  std::vector<std::string> argv_storage = launcher;
  argv_storage.push_back(binary);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers reach into argv_storage, which must not grow or go away until the spawn is
  // done.
  for (auto &a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawnp returns an error number and leaves the pid unspecified on failure, hence the
  // explicit -1. The actions are destroyed before the throw, as no destructor would do it.
  if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ < 0) throw std::runtime_error("could not start the gateway");
}

GatewayProcess::~GatewayProcess() {
  // Running also reaps a gateway that ended unnoticed, so its standard error is still checked
  // here.
  if (Running()) Stop();
}

int GatewayProcess::Stop(std::chrono::milliseconds grace) {
  if (!stop_asked_) Signal(SIGTERM);
  return Wait(grace);
}

bool GatewayProcess::Running() {
  // Once reaped, the pid may belong to another process, so it must not be waited for or signalled
  // again.
  if (pid_ < 0 || ended_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A death by signal 11 gives 128 + 11 = 139, as a shell reports it.
    Ended(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    return false;
  }
  return true;
}

int GatewayProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      int st;
      // Blocks until the killed child is reaped, so that no zombie stays and standard error is
      // complete when Ended reads it.
      waitpid(pid_, &st, 0);
      Ended(-1);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

void GatewayProcess::Signal(int signal) {
  if (!Running()) return;
  // Remembered so that a later Stop only waits and does not send a second signal during an orderly
  // exit.
  if (signal == SIGTERM || signal == SIGINT) stop_asked_ = true;
  kill(pid_, signal);
}

bool HasSanitizerReport(const std::string &text) {
  // The last mark catches single findings, printed as "file:line:column: runtime error: ...",
  // which do not name their sanitizer.
  for (const char *mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                           "UndefinedBehaviorSanitizer", ": runtime error: "})
    if (text.find(mark) != std::string::npos) return true;
  return false;
}

void GatewayProcess::Ended(int status) {
  ended_ = true;
  status_ = status;
  const std::string err = Stderr();
  const std::string what = status == -1 ? "did not end in time and was killed"
                                        : "ended with status " + std::to_string(status);
  // A gateway that had to be killed hangs at its stop, and never ran its
  // exit, the leak check among it: that fails the test as a report does.
  const bool report = HasSanitizerReport(err);
  if (report || status == -1) {
    // ADD_FAILURE records the failure without returning or throwing, so this also works when the
    // destructor is what stops the gateway.
    ADD_FAILURE() << "The gateway (process " << pid_ << ") " << what
                  << (report ? ", with a sanitizer's report" : "") << "; its standard error:\n"
                  << err;
  } else if (status != 0) {
    std::cerr << "--- The gateway (process " << pid_ << ") " << what << "; its standard error:\n"
              << err << "---\n";
  }
}

static std::string ReadFile(const std::filesystem::path &p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string GatewayProcess::Stdout() const {
  return ReadFile(out_);
}
std::string GatewayProcess::Stderr() const {
  return ReadFile(err_);
}

bool GatewayProcess::WaitForOutput(const std::string &needle, std::chrono::milliseconds timeout,
                                   int count) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Count(Stdout(), needle) >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look counts output that came during the final sleep, and gives a zero timeout its one
  // check.
  return Count(Stdout(), needle) >= count;
}

// Matches do not overlap: "aa" occurs once in "aaa". `needle` must not be empty, since the search
// would then never move on.
int Count(const std::string &text, const std::string &needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

bool InOrder(const std::string &text, const std::vector<std::string> &parts) {
  std::size_t pos = 0;
  for (const auto &p : parts) {
    pos = text.find(p, pos);
    if (pos == std::string::npos) return false;
    // Going on behind the match means that a part listed twice must occur twice.
    pos += p.size();
  }
  return true;
}

std::vector<std::string> LinesWith(const std::string &text, const std::string &needle) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  return lines;
}

// StatsLine(7, 10, 20) expects 10 as both received downstream and sent upstream, and 20 for both
// on the way back, so it matches only when nothing was lost between. The closing newline keeps a
// count of 20 from matching 200.
std::string StatsLine(uint32_t uid, std::size_t up, std::size_t down) {
  return "s2s|info|" + std::to_string(uid) + ":Stats downstream_received=" + std::to_string(up) +
         ", upstream_sent=" + std::to_string(up) + ", upstream_received=" + std::to_string(down) +
         ", downstream_sent=" + std::to_string(down) + "\n";
}

static sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int Listen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets a port be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Accept(int listener, std::chrono::milliseconds timeout) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
  return accept(listener, nullptr, nullptr);
}

int Connect(uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    // Each try takes a new socket, because the state of one whose connect failed is unspecified.
    // The do loop makes at least one try, even with a zero timeout.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto a = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

bool SendAll(int fd, const void *data, std::size_t size) {
  auto p = static_cast<const uint8_t *>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into a false result; a SIGPIPE would end the whole test
    // process. A send may take only part, hence the loop.
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<uint8_t> Exchange(int fd, const std::vector<uint8_t> &out) {
  // Sending needs its own thread: with blocking sockets, two ends that both send more than the
  // buffers hold would wait for each other to read. The lambda borrows `out` and `fd`, so
  // sender.get() must come before the return.
  auto sender = std::async(std::launch::async, [&] {
    SendAll(fd, out.data(), out.size());
    ShutdownWrite(fd);
  });
  auto in = ReadAll(fd);
  sender.get();
  return in;
}

std::vector<uint8_t> ReadAll(int fd, std::size_t limit) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  while (out.size() < limit) {
    // Never asks for more than the limit leaves: with 70000 and 65536 already read, at most 4464.
    // Later bytes stay in the socket for the next reader.
    ssize_t n = recv(fd, buf, std::min(sizeof buf, limit - out.size()), 0);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

void ShutdownWrite(int fd) {
  shutdown(fd, SHUT_WR);
}

void Reset(int fd) {
  // Linger on with zero seconds makes close drop unsent data and send a reset in place of an
  // orderly end.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

void Close(int fd) {
  if (fd >= 0) close(fd);
}

bool WaitClosedByPeer(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      // What the peer still sends is read and thrown away; a reset counts as closed, just as an
      // end of stream does.
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

End ReadToEnd(int fd, std::vector<uint8_t> &got, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in steps of 50 ms lets the loop notice the deadline while the peer is silent.
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.insert(got.end(), buf, buf + n);
    } else if (n == 0) {
      return End::eof;
    } else if (errno == ECONNRESET) {
      return End::reset;
    } else if (errno != EINTR && errno != EAGAIN) {
      return End::eof;
    }
  }
  return End::timeout;
}

std::vector<uint8_t> RandomBytes(std::size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(size);
  // Keeps the low eight bits of each number. The standard fixes the sequence of mt19937, so a seed
  // gives the same bytes on every platform.
  for (auto &b : v) b = static_cast<uint8_t>(gen());
  return v;
}

std::string Sha256(const std::vector<uint8_t> &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char *hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xAB becomes "ab", and the 32-byte digest 64 characters.
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

}  // namespace e2e

#include <arpa/inet.h>

namespace e2e {

// Works as Listen does, but on a given IPv4 address, so that one port can be held on several
// loopback addresses at once.
int ListenOn(const char *address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The pattern yields "name|level|text", the form StatsLine builds, and the debug level of "s2s"
// lets its info lines through.
const char *kDebugLogging =
    "global_pattern = \"%n|%l|%v\"\n"
    "[[sink]]\nname = \"console\"\ntype = \"stdout_sink_mt\"\n"
    "[[logger]]\nname = \"gateway\"\nsinks = [\"console\"]\nlevel = \"debug\"\n"
    "[[logger]]\nname = \"s2s\"\nsinks = [\"console\"]\nlevel = \"debug\"\n";

}  // namespace e2e
