// zbench: the load tool of the TCP and TLS forwarding benchmark.
//
//   zbench serve   --host H --sink-port P --echo-port Q [--threads N]
//   zbench bulk    --to H:P --conns N --seconds S [TLS options]
//   zbench rate    --to H:P --clients N --seconds S [TLS options]
//   zbench latency --to H:P --count N [TLS options]
//   zbench idle    --to H:P --conns N [TLS options]
//
// TLS options (the client side of a relay that terminates TLS):
//   --tls --ca FILE --cert FILE --key FILE [--ciphersuite NAME] [--group NAME]
//
// `serve` is the server behind the relay: the sink port checks a bulk stream
// byte for byte and answers with the count it checked; the echo port sends
// every byte back. The client commands print one JSON line each and exit with
// 1 when anything they received was wrong. Every run is bounded: the clients
// stop at their deadline or count, and an alarm ends a client that hangs.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------
// The byte pattern. A bulk stream starts with an 8-byte offset into the
// pattern and then carries the pattern from that offset, wrapping around. The
// pattern's length is odd on purpose, so that a lost, repeated or reordered
// chunk of any power-of-two size shows up as a mismatch.

constexpr std::size_t kPatternSize = (1u << 20) + 4093;

const std::vector<unsigned char> &Pattern() {
  static const std::vector<unsigned char> pattern = [] {
    std::vector<unsigned char> p(kPatternSize);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto &b : p) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<unsigned char>(x >> 32);
    }
    return p;
  }();
  return pattern;
}

// Checks `n` received bytes against the pattern at stream offset `pos`.
bool MatchesPattern(const unsigned char *data, std::size_t n, std::uint64_t pos) {
  const auto &p = Pattern();
  while (n > 0) {
    const std::size_t off = pos % kPatternSize;
    const std::size_t take = std::min(n, kPatternSize - off);
    if (std::memcmp(data, p.data() + off, take) != 0) return false;
    data += take;
    n -= take;
    pos += take;
  }
  return true;
}

void PutU64(unsigned char *out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t GetU64(const unsigned char *in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(in[i]) << (8 * i);
  return v;
}

// ---------------------------------------------------------------------------
// Options.

struct Options {
  std::map<std::string, std::string> values;

  static Options Parse(int argc, char **argv, int first) {
    Options o;
    for (int i = first; i < argc; ++i) {
      std::string key = argv[i];
      if (key.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument: " + key);
      key = key.substr(2);
      if (key == "tls") {
        o.values[key] = "1";
      } else {
        if (i + 1 >= argc) throw std::runtime_error("missing value of --" + key);
        o.values[key] = argv[++i];
      }
    }
    return o;
  }
  bool Has(const std::string &key) const { return values.count(key) != 0; }
  std::string Get(const std::string &key, const std::string &fallback = {}) const {
    auto it = values.find(key);
    if (it != values.end()) return it->second;
    if (fallback.empty()) throw std::runtime_error("missing --" + key);
    return fallback;
  }
  long Num(const std::string &key, long fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : std::stol(it->second);
  }
};

// ---------------------------------------------------------------------------
// The server behind the relay.

class Server {
 public:
  Server(const Options &o) : threads_(static_cast<int>(o.Num("threads", 4))) {
    const auto host = asio::ip::make_address(o.Get("host", "127.0.0.1"));
    Listen(tcp::endpoint(host, static_cast<unsigned short>(o.Num("sink-port", 0))), &Server::Sink);
    Listen(tcp::endpoint(host, static_cast<unsigned short>(o.Num("echo-port", 0))), &Server::Echo);
  }

  int Run() {
    asio::signal_set signals(io_, SIGINT, SIGTERM);
    signals.async_wait([this](auto, int) { io_.stop(); });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads_; ++i) pool.emplace_back([this] { io_.run(); });
    io_.run();
    for (auto &t : pool) t.join();
    return errors_.load() == 0 ? 0 : 1;
  }

 private:
  using Handler = asio::awaitable<void> (Server::*)(tcp::socket);

  void Listen(const tcp::endpoint &ep, Handler handler) {
    if (ep.port() == 0) return;
    auto acceptor = std::make_shared<tcp::acceptor>(io_);
    acceptor->open(ep.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(ep);
    acceptor->listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(io_, Accept(acceptor, handler), asio::detached);
  }

  asio::awaitable<void> Accept(std::shared_ptr<tcp::acceptor> acceptor, Handler handler) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(io_),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;  // EMFILE and the like: the client sees its connection fail
      }
      socket.set_option(tcp::no_delay(true));
      auto executor = socket.get_executor();
      asio::co_spawn(executor, (this->*handler)(std::move(socket)), asio::detached);
    }
  }

  // Checks the bulk stream and answers its end with the count of bytes that
  // matched; a mismatch closes the connection without an answer.
  asio::awaitable<void> Sink(tcp::socket socket) {
    std::vector<unsigned char> buffer(256 * 1024);
    unsigned char header[8];
    auto [ec0, n0] = co_await asio::async_read(socket, asio::buffer(header),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec0) co_return;
    const std::uint64_t start = GetU64(header);
    std::uint64_t got = 0;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) break;
      if (ec) co_return;
      if (!MatchesPattern(buffer.data(), n, start + got)) {
        std::fprintf(stderr, "zbench serve: bulk stream mismatch in the bytes from %" PRIu64 "\n",
                     got);
        ++errors_;
        co_return;
      }
      got += n;
    }
    unsigned char answer[8];
    PutU64(answer, got);
    co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Sends every byte back; the end of the stream is answered with the end.
  asio::awaitable<void> Echo(tcp::socket socket) {
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  int threads_;
  asio::io_context io_;
  std::atomic<int> errors_{0};
};

// ---------------------------------------------------------------------------
// The client side: blocking sockets, one thread per connection or client.

SSL_CTX *MakeClientContext(const Options &o) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) throw std::runtime_error("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // One suite and one group: whichever relay terminates, the same cipher and
  // key exchange are negotiated.
  if (SSL_CTX_set_ciphersuites(ctx, o.Get("ciphersuite", "TLS_AES_128_GCM_SHA256").c_str()) != 1)
    throw std::runtime_error("SSL_CTX_set_ciphersuites");
  if (SSL_CTX_set1_groups_list(ctx, o.Get("group", "X25519").c_str()) != 1)
    throw std::runtime_error("SSL_CTX_set1_groups_list");
  if (SSL_CTX_load_verify_locations(ctx, o.Get("ca").c_str(), nullptr) != 1)
    throw std::runtime_error("cannot load --ca");
  if (SSL_CTX_use_certificate_chain_file(ctx, o.Get("cert").c_str()) != 1)
    throw std::runtime_error("cannot load --cert");
  if (SSL_CTX_use_PrivateKey_file(ctx, o.Get("key").c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot load --key");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Every connection of the rate test pays for a full handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return ctx;
}

// One client connection, plain or TLS. Errors throw.
class Conn {
 public:
  Conn(asio::io_context &io, const tcp::endpoint &to, SSL_CTX *tls) : socket_(io) {
    socket_.connect(to);
    socket_.set_option(tcp::no_delay(true));
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, socket_.native_handle());
      if (SSL_connect(ssl_) != 1)
        throw std::runtime_error("TLS handshake failed: " + LastTlsError());
    }
  }
  Conn(const Conn &) = delete;
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
  }

  void WriteAll(const unsigned char *data, std::size_t n) {
    while (n > 0) {
      std::size_t w;
      if (ssl_) {
        const int r = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
        if (r <= 0) throw std::runtime_error("TLS write failed: " + LastTlsError());
        w = static_cast<std::size_t>(r);
      } else {
        w = socket_.write_some(asio::buffer(data, n));
      }
      data += w;
      n -= w;
    }
  }

  // Some bytes, or 0 at the end of the stream.
  std::size_t ReadSome(unsigned char *data, std::size_t n) {
    if (ssl_) {
      const int r = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (r > 0) return static_cast<std::size_t>(r);
      if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return 0;
      throw std::runtime_error("TLS read failed: " + LastTlsError());
    }
    boost::system::error_code ec;
    const std::size_t r = socket_.read_some(asio::buffer(data, n), ec);
    if (ec == asio::error::eof) return 0;
    if (ec) throw boost::system::system_error(ec, "read");
    return r;
  }

  void ReadExact(unsigned char *data, std::size_t n) {
    while (n > 0) {
      const std::size_t r = ReadSome(data, n);
      if (r == 0) throw std::runtime_error("stream ended early");
      data += r;
      n -= r;
    }
  }

  // Ends the sending direction (close_notify under TLS, FIN otherwise).
  void CloseWrite() {
    if (ssl_) {
      if (SSL_shutdown(ssl_) < 0)
        throw std::runtime_error("TLS shutdown failed: " + LastTlsError());
    } else {
      socket_.shutdown(tcp::socket::shutdown_send);
    }
  }

  // Reads until the end of the stream; false when bytes came instead.
  bool ReadEnd() {
    unsigned char b[64];
    return ReadSome(b, sizeof b) == 0;
  }

 private:
  static std::string LastTlsError() {
    char text[256] = "unknown";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
    return text;
  }

  tcp::socket socket_;
  SSL *ssl_ = nullptr;
};

tcp::endpoint ParseEndpoint(const std::string &text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("--to wants HOST:PORT");
  return tcp::endpoint(asio::ip::make_address(text.substr(0, colon)),
                       static_cast<unsigned short>(std::stoi(text.substr(colon + 1))));
}

struct Client {
  explicit Client(const Options &o)
      : to(ParseEndpoint(o.Get("to"))), tls(o.Has("tls") ? MakeClientContext(o) : nullptr) {}
  ~Client() {
    if (tls) SSL_CTX_free(tls);
  }
  tcp::endpoint to;
  SSL_CTX *tls;
  asio::io_context io;
};

std::atomic<bool> g_failed{false};
std::mutex g_error_mutex;
std::string g_first_error;

void Fail(const std::string &what) {
  std::lock_guard lock(g_error_mutex);
  if (!g_failed.exchange(true)) g_first_error = what;
}

std::string ErrorJson() {
  std::string out;
  for (char c : g_first_error) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Runs body(0) .. body(n - 1) on a thread each; a throw fails the run. Returns
// the seconds from t0 until the last one ended.
template <typename Body>
double RunEach(int n, Clock::time_point t0, Body body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&body, i] {
      try {
        body(i);
      } catch (const std::exception &e) {
        Fail(e.what());
      }
    });
  }
  for (auto &t : threads) t.join();
  return Seconds(Clock::now() - t0);
}

// Bulk throughput: each connection sends the pattern until the deadline, ends
// its direction and expects the server to have checked every byte.
int Bulk(const Options &o) {
  Client c(o);
  const int conns = static_cast<int>(o.Num("conns", 1));
  const auto duration = std::chrono::duration<double>(static_cast<double>(o.Num("seconds", 10)));
  std::atomic<std::uint64_t> total{0};
  std::mt19937_64 rng(std::random_device{}());
  std::vector<std::uint64_t> starts;
  for (int i = 0; i < conns; ++i) starts.push_back(rng() % kPatternSize);

  std::vector<std::unique_ptr<Conn>> sockets;
  for (int i = 0; i < conns; ++i) sockets.push_back(std::make_unique<Conn>(c.io, c.to, c.tls));
  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(duration);
  const double secs = RunEach(conns, t0, [&](int i) {
    Conn &conn = *sockets[i];
    const auto &p = Pattern();
    unsigned char header[8];
    PutU64(header, starts[i]);
    conn.WriteAll(header, sizeof header);
    std::uint64_t sent = 0;
    constexpr std::size_t kChunk = 128 * 1024;
    while (Clock::now() < deadline) {
      for (int k = 0; k < 8; ++k) {
        const std::size_t off = (starts[i] + sent) % kPatternSize;
        const std::size_t n = std::min(kChunk, kPatternSize - off);
        conn.WriteAll(p.data() + off, n);
        sent += n;
      }
    }
    conn.CloseWrite();
    unsigned char answer[8];
    conn.ReadExact(answer, sizeof answer);
    if (GetU64(answer) != sent) Fail("server checked fewer bytes than were sent");
    total += sent;
  });
  std::printf("{\"test\":\"bulk\",\"conns\":%d,\"bytes\":%" PRIu64
              ",\"seconds\":%.4f,\"gbit_per_s\":%.4f,\"ok\":%s,"
              "\"error\":\"%s\"}\n",
              conns, total.load(), secs, total.load() * 8.0 / secs / 1e9,
              g_failed ? "false" : "true", ErrorJson().c_str());
  return g_failed ? 1 : 0;
}

// Connection rate: each client connects, sends 1 KB, reads it back, ends its
// direction and waits for the end of the other, as many times as it can.
int Rate(const Options &o) {
  Client c(o);
  const int clients = static_cast<int>(o.Num("clients", 16));
  const auto duration = std::chrono::duration<double>(static_cast<double>(o.Num("seconds", 10)));
  std::atomic<std::uint64_t> done{0};
  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(duration);
  const double secs = RunEach(clients, t0, [&](int i) {
    std::uint64_t pos = static_cast<std::uint64_t>(i) * 7919;
    unsigned char back[1024];
    while (Clock::now() < deadline && !g_failed) {
      Conn conn(c.io, c.to, c.tls);
      const unsigned char *out = Pattern().data() + pos % (kPatternSize - sizeof back);
      conn.WriteAll(out, sizeof back);
      conn.ReadExact(back, sizeof back);
      if (std::memcmp(out, back, sizeof back) != 0) Fail("echoed bytes differ");
      conn.CloseWrite();
      if (!conn.ReadEnd()) Fail("bytes after the echo");
      pos += 4099;
      ++done;
    }
  });
  std::printf("{\"test\":\"rate\",\"clients\":%d,\"connections\":%" PRIu64
              ",\"seconds\":%.4f,\"conn_per_s\":%.1f,"
              "\"ok\":%s,\"error\":\"%s\"}\n",
              clients, done.load(), secs, done.load() / secs, g_failed ? "false" : "true",
              ErrorJson().c_str());
  return g_failed ? 1 : 0;
}

// Latency: 64-byte ping-pong over one connection, after a warm-up.
int Latency(const Options &o) {
  Client c(o);
  const long count = o.Num("count", 20000);
  const long warmup = o.Num("warmup", 2000);
  std::vector<double> rtt_us;
  rtt_us.reserve(static_cast<std::size_t>(count));
  try {
    Conn conn(c.io, c.to, c.tls);
    unsigned char back[64];
    for (long i = 0; i < warmup + count; ++i) {
      const unsigned char *out =
          Pattern().data() + (static_cast<std::size_t>(i) * 131) % (kPatternSize - 64);
      const auto t = Clock::now();
      conn.WriteAll(out, 64);
      conn.ReadExact(back, 64);
      const auto rtt = Clock::now() - t;
      if (std::memcmp(out, back, 64) != 0) {
        Fail("echoed bytes differ");
        break;
      }
      if (i >= warmup) rtt_us.push_back(Seconds(rtt) * 1e6);
    }
    conn.CloseWrite();
    if (!conn.ReadEnd()) Fail("bytes after the echo");
  } catch (const std::exception &e) {
    Fail(e.what());
  }
  std::sort(rtt_us.begin(), rtt_us.end());
  auto pct = [&](double q) {
    if (rtt_us.empty()) return 0.0;
    return rtt_us[std::min(rtt_us.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(rtt_us.size())))];
  };
  std::printf(
      "{\"test\":\"latency\",\"count\":%zu,\"p50_us\":%.2f,\"p99_us\":%.2f,\"max_us\":%.2f,\"ok\":%"
      "s,"
      "\"error\":\"%s\"}\n",
      rtt_us.size(), pct(0.50), pct(0.99), rtt_us.empty() ? 0.0 : rtt_us.back(),
      g_failed ? "false" : "true", ErrorJson().c_str());
  return g_failed ? 1 : 0;
}

// Idle connections: opens them all, proves each one carries bytes, says
// "ready" and holds them until a line (or the end) arrives on standard input.
int Idle(const Options &o) {
  Client c(o);
  const long conns = o.Num("conns", 1000);
  // A few openers at a time keep the set-up short when each connection costs
  // a handshake or a process on the relay.
  const int openers = static_cast<int>(std::clamp<long>(o.Num("openers", 8), 1, conns));
  std::vector<std::unique_ptr<Conn>> open(static_cast<std::size_t>(conns));
  RunEach(openers, Clock::now(), [&](int k) {
    for (long i = k; i < conns && !g_failed; i += openers) {
      auto conn = std::make_unique<Conn>(c.io, c.to, c.tls);
      const unsigned char *out = Pattern().data() + static_cast<std::size_t>(i) * 16;
      unsigned char back[16];
      conn->WriteAll(out, sizeof back);
      conn->ReadExact(back, sizeof back);
      if (std::memcmp(out, back, sizeof back) != 0) throw std::runtime_error("echoed bytes differ");
      open[static_cast<std::size_t>(i)] = std::move(conn);
    }
  });
  const auto ready =
      std::count_if(open.begin(), open.end(), [](const auto &p) { return p != nullptr; });
  std::printf("ready %zu\n", static_cast<std::size_t>(ready));
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  open.clear();
  std::printf("{\"test\":\"idle\",\"conns\":%zu,\"ok\":%s,\"error\":\"%s\"}\n",
              static_cast<std::size_t>(conns), g_failed ? "false" : "true", ErrorJson().c_str());
  return g_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zbench serve|bulk|rate|latency|idle [--option value]...\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string command = argv[1];
  try {
    const Options o = Options::Parse(argc, argv, 2);
    if (command == "serve") return Server(o).Run();
    // A client that hangs (a relay that stops forwarding) ends with SIGALRM.
    alarm(static_cast<unsigned>(o.Num("seconds", 10) + o.Num("limit", 60)));
    if (command == "bulk") return Bulk(o);
    if (command == "rate") return Rate(o);
    if (command == "latency") return Latency(o);
    if (command == "idle") return Idle(o);
    std::fprintf(stderr, "zbench: unknown command %s\n", command.c_str());
    return 2;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "zbench %s: %s\n", command.c_str(), e.what());
    return 1;
  }
}
