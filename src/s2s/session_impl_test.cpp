// The data pump and the ends of a session, driven deterministically over an
// in-memory stream that plugs into the session templates as a third stream
// kind: the test plays both peers and runs the event loop itself.

#include "s2s/session_impl.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace zelt_io::s2s {
namespace fake {

using boost::system::error_code;
using Handler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// The far end of one in-memory stream, played by the test.
struct Peer {
  // Bytes the peer sent that the session has not read yet, then its end.
  std::string inbound;
  bool ended = false;
  // Bytes the session wrote, and the size each write call was given.
  std::string received;
  std::vector<std::size_t> write_calls;
  // How many bytes one write call takes at most (smaller: partial writes).
  std::size_t takes_per_call = kUnlimited;
  // The write call (counting from 0) that fails with fail_with, or throws.
  std::size_t failing_call = kUnlimited;
  error_code fail_with;
  bool throw_instead = false;
  // Write completions wait for ReleaseWrites.
  bool hold_writes = false;
  // What the writes still held when the session closes the stream complete
  // with: an abort, or the failure of a composed write's next call on the
  // closed socket.
  error_code held_writes_end_with = boost::asio::error::operation_aborted;
  // What the session did to the stream.
  int half_closes = 0;
  bool closed = false;
  bool reset = false;
  // Operations started and completed; a second read or write started while
  // one is pending sets `overlapped`.
  int started = 0, completed = 0;
  bool overlapped = false;

  // Pending operations. (The read is kept in an optional: the handler type's
  // move assignment wraps the handler in itself in this Boost version.)
  std::optional<Handler> read;
  boost::asio::mutable_buffer read_into;
  std::vector<std::pair<Handler, std::size_t>> held;
  boost::asio::any_io_executor executor;
  bool reset_on_close = false;

  void Complete(Handler handler, error_code ec, std::size_t n) {
    ++completed;
    // All of the session's handlers run on its strand, the stream's executor.
    boost::asio::post(executor, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }
  Handler TakeRead() {
    Handler h(std::move(*read));
    read.reset();
    return h;
  }
  // Serves a pending read from `inbound`, its end or `error`.
  void ServeRead(error_code error = {}) {
    if (!read) return;
    if (closed) error = boost::asio::error::operation_aborted;
    if (!error && !inbound.empty()) {
      const std::size_t n = std::min(inbound.size(), read_into.size());
      std::copy_n(inbound.data(), n, static_cast<char *>(read_into.data()));
      inbound.erase(0, n);
      Complete(TakeRead(), {}, n);
    } else if (error || ended) {
      Complete(TakeRead(), error ? error : boost::asio::error::eof, 0);
    }
  }
  void Send(const std::string &bytes) {
    inbound += bytes;
    ServeRead();
  }
  void End() {
    ended = true;
    ServeRead();
  }
  void ReleaseWrites(error_code ec = {}) {
    for (auto &[handler, n] : held) Complete(std::move(handler), ec, ec ? 0 : n);
    held.clear();
  }
};

// The session's side of the stream; it is its own lowest layer.
class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using protocol_type = boost::asio::ip::tcp;
  using lowest_layer_type = Stream;

  Stream(std::shared_ptr<Peer> peer, executor_type ex) : peer_(std::move(peer)) {
    peer_->executor = std::move(ex);
  }
  executor_type get_executor() { return peer_->executor; }
  Stream &lowest_layer() { return *this; }
  Peer &peer() { return *peer_; }
  bool is_open() const { return !peer_->closed; }
  void close(error_code &ec) {
    ec = {};
    peer_->closed = true;
    peer_->reset = peer_->reset_on_close;
    peer_->ServeRead();
    peer_->ReleaseWrites(peer_->held_writes_end_with);
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers &buffers, Token &&token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer into) {
          ++peer_->started;
          peer_->overlapped |= peer_->read.has_value();
          peer_->read.emplace(std::move(handler));
          peer_->read_into = into;
          peer_->ServeRead();
        },
        token, boost::asio::mutable_buffer(*boost::asio::buffer_sequence_begin(buffers)));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers &buffers, Token &&token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer from) {
          Peer &p = *peer_;
          const std::size_t call = p.write_calls.size();
          p.write_calls.push_back(from.size());
          if (call == p.failing_call && p.throw_instead) throw std::runtime_error("write refused");
          ++p.started;
          p.overlapped |= !p.held.empty();
          if (call == p.failing_call || p.closed) {
            p.Complete(std::move(handler),
                       p.closed ? error_code(boost::asio::error::operation_aborted) : p.fail_with,
                       0);
            return;
          }
          const std::size_t n = std::min(from.size(), p.takes_per_call);
          p.received.append(static_cast<const char *>(from.data()), n);
          if (p.hold_writes) {
            p.held.emplace_back(std::move(handler), n);
          } else {
            p.Complete(std::move(handler), {}, n);
          }
        },
        token, boost::asio::const_buffer(*boost::asio::buffer_sequence_begin(buffers)));
  }

 private:
  std::shared_ptr<Peer> peer_;
};

// The stream operations of the session templates, for this stream kind.
inline void ShutdownSend(Stream &stream) {
  ++stream.peer().half_closes;
}
inline void ResetOnClose(Stream &stream) {
  stream.peer().reset_on_close = true;
}
template <typename Endpoints, typename ConnectHandler>
void ConnectRange(Stream &stream, const Endpoints &endpoints, ConnectHandler &&handler) {
  boost::asio::post(stream.get_executor(), [handler = std::forward<ConnectHandler>(handler),
                                            ep = endpoints.front()]() mutable { handler({}, ep); });
}

}  // namespace fake

namespace {

using boost::system::error_code;
using fake::Peer;

// A session over two in-memory streams, with the handlers reachable for the
// cases that need to call one directly.
class FakeSession : public SessionImpl<fake::Stream, fake::Stream> {
 public:
  using SessionImpl::HandleUpstreamRead;
  using SessionImpl::SessionImpl;
};

class Pump : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh manager for every case: the gateway's stop leaves one stopping
    // for good. The old one stays, for a session of the last case that would
    // still reach it.
    if (manager_) retired_.push_back(std::move(manager_));
    manager_ = std::make_unique<Session::Manager>();
    // Sessions log through "s2s": capture it.
    spdlog::drop("s2s");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink->set_pattern("%l|%v");
    auto logger = std::make_shared<spdlog::logger>("s2s", sink);
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
  }
  void TearDown() override { spdlog::drop("s2s"); }

  // Builds and starts a session with the given sizes; the event loop runs
  // until it is idle, so the session is open and reading both sides.
  void Open(std::size_t buffer_size, std::size_t max_transfer_size) {
    SessionConfig config;
    config.session_buffer_size = buffer_size;
    config.max_transfer_size = max_transfer_size;
    // One thread runs the loop, so the loop's own executor serves as the
    // session's strand.
    auto ex = io_->get_executor();
    auto session = std::make_shared<FakeSession>(
        *manager_, fake::Stream(client_, ex), fake::Stream(server_, ex),
        std::vector<boost::asio::ip::tcp::endpoint>{{boost::asio::ip::address_v4::loopback(), 9}},
        config);
    session->error_callback = [this](const std::shared_ptr<Session> &, error_code ec) {
      errors_.push_back(ec);
    };
    session_ = session;
    manager_->Start(session);
    Run();
  }

  // Runs the event loop until it is idle; an exception that leaves a handler
  // is caught and the loop goes on, as the gateway's own loop does.
  void Run() {
    for (;;) {
      try {
        io_->restart();
        io_->run();
        return;
      } catch (const std::exception &e) {
        escaped_.push_back(e.what());
      }
    }
  }

  bool Gone() const { return session_.expired() && manager_->Size() == 0; }

  // The gateway's stop: takes the session out of the set and stops it on its
  // strand, cut short.
  void GatewayStop() {
    manager_->StopAll([] {});
  }

  std::unique_ptr<boost::asio::io_context> io_ = std::make_unique<boost::asio::io_context>();
  std::unique_ptr<Session::Manager> manager_;
  std::vector<std::unique_ptr<Session::Manager>> retired_;
  std::shared_ptr<Peer> client_ = std::make_shared<Peer>(), server_ = std::make_shared<Peer>();
  std::weak_ptr<FakeSession> session_;
  std::vector<error_code> errors_;
  std::vector<std::string> escaped_;
  std::ostringstream log_;
};

std::string Bytes(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

bool IsAllZero(const SessionBuffer &b) {
  return std::all_of(b.data(), b.data() + b.size(), [](std::byte x) { return x == std::byte{0}; });
}

// Both directions carry their bytes whole and in order; no write call is
// given more than max_transfer_size, however much one read brought and
// however little one call takes; both ends are half-closed once, every
// operation completes and the session is released.
TEST_F(Pump, WriteCallsCarryAtMostMaxTransferSize) {
  struct Row {
    const char *name;
    std::size_t buffer, max_transfer, takes_per_call, payload;
  };
  const Row rows[] = {
      {"buffer larger than the bound", 4096, 1000, fake::kUnlimited, 10'000},
      {"odd small sizes", 7, 3, fake::kUnlimited, 1000},
      {"partial write calls", 64, 64, 5, 1000},
      {"bound larger than the buffer", 100, 1 << 20, fake::kUnlimited, 999},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    client_ = std::make_shared<Peer>();
    server_ = std::make_shared<Peer>();
    client_->takes_per_call = server_->takes_per_call = row.takes_per_call;
    Open(row.buffer, row.max_transfer);
    const std::string up = Bytes(row.payload, 'a'), down = Bytes(row.payload + 13, 'z');
    client_->Send(up);
    server_->Send(down);
    client_->End();
    server_->End();
    Run();
    EXPECT_EQ(server_->received, up);
    EXPECT_EQ(client_->received, down);
    for (auto *peer : {client_.get(), server_.get()}) {
      EXPECT_LE(*std::max_element(peer->write_calls.begin(), peer->write_calls.end()),
                std::min(row.max_transfer, row.buffer));
      EXPECT_EQ(peer->half_closes, 1);
      EXPECT_FALSE(peer->reset);
      EXPECT_FALSE(peer->overlapped);
      EXPECT_EQ(peer->started, peer->completed);
    }
    EXPECT_TRUE(Gone());
    EXPECT_TRUE(errors_.empty());
  }
}

// An end of stream met while a write to the other side is in flight waits
// for that write: the half-close comes once, after the write's bytes.
TEST_F(Pump, DeferredHalfCloseRunsOnceAfterTheWriteInFlight) {
  Open(64, 64);
  client_->hold_writes = true;
  server_->Send("abc");
  Run();
  ASSERT_EQ(client_->held.size(), 1u);
  auto session = session_.lock();
  boost::asio::post(session->GetExecutor(),
                    [session] { session->HandleUpstreamRead(boost::asio::error::eof, 0); });
  session.reset();
  Run();
  EXPECT_EQ(client_->half_closes, 0) << "half-closed with a write in flight";
  client_->hold_writes = false;
  client_->ReleaseWrites();
  Run();
  EXPECT_EQ(client_->received, "abc");
  EXPECT_EQ(client_->half_closes, 1);
  client_->End();
  Run();
  EXPECT_EQ(client_->half_closes, 1);
  EXPECT_EQ(server_->half_closes, 1);
  EXPECT_TRUE(Gone());
}

// How a session ends decides what the peers see: a clean end of both
// streams is a half-close of each; a reset or failure on one side, or the
// gateway's stop, resets every side whose stream from the session has not
// ended in order (so no peer takes a cut stream for a whole one), while a side
// whose stream did end in order keeps that end. Only failures reach the error
// callback; a reset or broken client, and the stop, do not.
TEST_F(Pump, EndingsResetEverySideWhoseStreamWasCut) {
  const error_code reset = boost::asio::error::connection_reset;
  const error_code broken = boost::asio::error::broken_pipe;
  const error_code timed_out = boost::asio::error::timed_out;
  auto gateway_stop = [this] { GatewayStop(); };
  struct Row {
    const char *name;
    std::function<void(Peer &client, Peer &server)> act;
    bool client_reset, server_reset;
    std::size_t errors;
  };
  const Row rows[] = {
      {"both ends clean", [](Peer &c, Peer &s) { c.End(), s.End(); }, false, false, 0},
      {"client reset", [&](Peer &c, Peer &) { c.ServeRead(reset); }, true, true, 0},
      {"client broken pipe on write",
       [&](Peer &c, Peer &s) {
         c.failing_call = 0, c.fail_with = broken;
         s.Send("x");
       },
       true, true, 0},
      {"server reset", [&](Peer &, Peer &s) { s.ServeRead(reset); }, true, true, 1},
      {"server write fails",
       [&](Peer &c, Peer &s) {
         s.failing_call = 0, s.fail_with = timed_out;
         c.Send("x");
       },
       true, true, 1},
      // The server already read the client's whole stream and its end.
      {"server reset after the client ended",
       [&](Peer &c, Peer &s) {
         c.End();
         s.ServeRead(reset);
       },
       true, false, 1},
      {"gateway stop while both directions run", [&](Peer &, Peer &) { gateway_stop(); }, true,
       true, 0},
      {"gateway stop after the client ended",
       [&](Peer &c, Peer &) {
         c.End();
         gateway_stop();
       },
       true, false, 0},
      {"gateway stop after the server ended",
       [&](Peer &, Peer &s) {
         s.End();
         gateway_stop();
       },
       false, true, 0},
      // A half-close behind a write in flight has not happened yet.
      {"gateway stop while the end waits for a write",
       [&](Peer &c, Peer &s) {
         c.hold_writes = true;
         s.Send("abc");
         s.End();
         gateway_stop();
       },
       true, true, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    client_ = std::make_shared<Peer>();
    server_ = std::make_shared<Peer>();
    errors_.clear();
    Open(64, 64);
    row.act(*client_, *server_);
    Run();
    EXPECT_TRUE(client_->closed);
    EXPECT_TRUE(server_->closed);
    EXPECT_EQ(client_->reset, row.client_reset);
    EXPECT_EQ(server_->reset, row.server_reset);
    EXPECT_EQ(errors_.size(), row.errors);
    EXPECT_TRUE(session_.expired());
  }
}

// Writes still in flight when a session stops complete after the stop,
// aborted or failed on the closed socket (a composed write's next call meets
// a closed descriptor): that is the stop's doing, and no error reaches the
// bridge, whichever direction and whoever stopped the session.
TEST_F(Pump, WritesCutByTheStopReportNoError) {
  for (const error_code end_with : {error_code(boost::asio::error::operation_aborted),
                                    error_code(boost::asio::error::bad_descriptor)}) {
    for (const bool by_gateway : {false, true}) {
      SCOPED_TRACE(end_with.message() + (by_gateway ? ", gateway stop" : ", abortive stop"));
      SetUp();
      client_ = std::make_shared<Peer>();
      server_ = std::make_shared<Peer>();
      errors_.clear();
      Open(64, 64);
      for (auto *peer : {client_.get(), server_.get()}) {
        peer->hold_writes = true;
        peer->held_writes_end_with = end_with;
      }
      client_->Send("up");
      server_->Send("down");
      Run();
      ASSERT_EQ(client_->held.size(), 1u);
      ASSERT_EQ(server_->held.size(), 1u);
      if (by_gateway) {
        GatewayStop();
      } else if (auto session = session_.lock()) {
        // As after a reset or failure met by another operation.
        boost::asio::post(session->GetExecutor(), [session] { session->StopAbortively(); });
      }
      Run();
      EXPECT_TRUE(errors_.empty()) << errors_.front().message();
      EXPECT_TRUE(client_->reset);
      EXPECT_TRUE(server_->reset);
      EXPECT_TRUE(session_.expired());
    }
  }
}

// A stop that reaches a session before its start (the gateway's stop landing
// between the session's registration and its Start, or a session registered
// once the gateway is stopping) keeps it from ever starting: it connects
// nothing, its client is reset, and nothing of it is left.
TEST_F(Pump, AStopBeforeTheStartKeepsTheSessionFromStarting) {
  // The gateway's stop runs on another thread the moment the session is
  // registered: it empties the set and stops the session before Start runs.
  class StoppedBeforeStart : public FakeSession {
   public:
    using FakeSession::FakeSession;
    void Start() override {
      manager.StopAll([] {});
      // The stop that StopAll queued has already run on the other thread.
      Stop();
      FakeSession::Start();
    }
  };
  for (const bool registered_first : {true, false}) {
    SCOPED_TRACE(registered_first ? "stop between registration and start"
                                  : "gateway already stopping");
    SetUp();
    if (!registered_first) manager_->StopAll([] {});
    client_ = std::make_shared<Peer>();
    server_ = std::make_shared<Peer>();
    auto ex = io_->get_executor();
    const std::vector<boost::asio::ip::tcp::endpoint> endpoints{
        {boost::asio::ip::address_v4::loopback(), 9}};
    std::shared_ptr<FakeSession> session;
    if (registered_first) {
      session = std::make_shared<StoppedBeforeStart>(*manager_, fake::Stream(client_, ex),
                                                     fake::Stream(server_, ex), endpoints,
                                                     SessionConfig{});
    } else {
      session =
          std::make_shared<FakeSession>(*manager_, fake::Stream(client_, ex),
                                        fake::Stream(server_, ex), endpoints, SessionConfig{});
    }
    session_ = session;
    manager_->Start(session);
    session.reset();
    Run();
    EXPECT_TRUE(client_->reset);
    EXPECT_EQ(client_->started, 0) << "the session read its client";
    EXPECT_EQ(server_->started, 0) << "the session reached its server";
    EXPECT_TRUE(Gone());
  }
}

// Bytes a read wrote into a session buffer never reach the next session,
// also when the session stopped while that read's completion was queued on
// its strand, and when the event loop then discards the completion unrun.
TEST_F(Pump, BuffersComeBackCleanAfterAStop) {
  constexpr std::size_t kSize = 4096;
  for (bool completion_runs : {true, false}) {
    SCOPED_TRACE(completion_runs ? "completion runs after the stop" : "completion discarded");
    SetUp();
    io_ = std::make_unique<boost::asio::io_context>();
    client_ = std::make_shared<Peer>();
    server_ = std::make_shared<Peer>();
    Open(kSize, kSize);
    server_->Send(std::string(kSize, 'S'));  // the read completes: queued, not run
    client_->Send(std::string(kSize / 2, 'C'));
    manager_->Stop(session_.lock());
    if (completion_runs) {
      Run();
    } else {
      io_.reset();
    }
    EXPECT_TRUE(session_.expired());
    SessionBuffer a(kSize), b(kSize);
    EXPECT_TRUE(IsAllZero(a));
    EXPECT_TRUE(IsAllZero(b));
  }
}

// An exception leaving a handler is logged with the session's id, and the
// session is stopped (both sides reset) instead of staying behind.
TEST_F(Pump, AThrowingHandlerStopsItsSession) {
  Open(64, 64);
  server_->failing_call = 0;
  server_->throw_instead = true;
  const uint32_t uid = session_.lock()->uid;
  client_->Send("x");
  Run();
  EXPECT_TRUE(escaped_.empty());
  EXPECT_TRUE(Gone());
  EXPECT_TRUE(client_->reset);
  EXPECT_TRUE(server_->reset);
  EXPECT_NE(log_.str().find(fmt::format(
                "error|{}:HandleDownstreamRead: unexpected exception: write refused", uid)),
            std::string::npos)
      << log_.str();
}

}  // namespace
}  // namespace zelt_io::s2s
