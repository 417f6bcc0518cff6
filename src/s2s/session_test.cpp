#include "s2s/session.h"

#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace zelt_io::s2s {
namespace {

// A session that only counts its starts and stops.
class FakeSession : public Session {
 public:
  using Session::Session;
  void Start() override { ++starts; }
  void Stop() override { ++stops; }
  boost::asio::any_io_executor GetExecutor() override { return io.get_executor(); }
  int starts = 0, stops = 0;
  boost::asio::io_context io;
};

TEST(Session, UidsAreProcessWideAndDistinctAcrossThreads) {
  Session::Manager manager;
  std::vector<std::shared_ptr<FakeSession>> made(64);
  std::thread a([&] {
    for (int i = 0; i < 32; ++i) made[i] = std::make_shared<FakeSession>(manager);
  });
  std::thread b([&] {
    for (int i = 32; i < 64; ++i) made[i] = std::make_shared<FakeSession>(manager);
  });
  a.join();
  b.join();
  std::set<uint32_t> uids;
  for (auto &s : made) uids.insert(s->uid);
  EXPECT_EQ(uids.size(), 64u);
  EXPECT_GE(*uids.begin(), 2u);
}

TEST(Session, EveryStateChangeIsReportedAndErrorsStopThroughTheManager) {
  Session::Manager manager;
  auto session = std::make_shared<FakeSession>(manager);
  std::vector<State> reported;
  std::vector<boost::system::error_code> errors;
  session->state_change_callback = [&](std::shared_ptr<Session> s) {
    reported.push_back(s->state.load());
  };
  session->error_callback = [&](std::shared_ptr<Session>, boost::system::error_code ec) {
    errors.push_back(ec);
  };

  manager.Start(session);
  manager.Start(session);
  EXPECT_EQ(session->starts, 2);
  EXPECT_EQ(manager.sessions.size(), 1u);

  session->ChangeState(State::Open);
  session->ChangeState(State::Open);
  EXPECT_EQ(reported, (std::vector<State>{State::Open, State::Open}));

  session->HandleError({});  // not a failure: no callback, still stopped
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(session->stops, 1);
  EXPECT_TRUE(manager.sessions.empty());

  session->HandleError(boost::asio::error::connection_reset);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(session->stops, 2);
}

TEST(Session, ByteWindowsRollForBothSides) {
  Session::Manager manager;
  auto session = std::make_shared<FakeSession>(manager);
  session->UpdateUpstreamSent(7);  // the first update always opens a window
  session->UpdateDownstreamSent(1000);
  session->UpdateDownstreamSent(1000);
  EXPECT_EQ(session->downstream_stats.window_sent, 2000u);
  session->window_start -= std::chrono::seconds(3);
  session->UpdateDownstreamSent(1000);
  EXPECT_EQ(session->downstream_stats.last_window_sent, 2000u);
  EXPECT_EQ(session->upstream_stats.last_window_sent, 7u);
  EXPECT_EQ(session->downstream_stats.window_sent, 1000u);
  EXPECT_EQ(session->upstream_stats.window_sent, 0u);
  EXPECT_EQ(session->downstream_stats.sent, 3000u);
  EXPECT_EQ(session->upstream_stats.sent, 7u);
}

TEST(Session, StateTexts) {
  const std::pair<State, const char *> rows[] = {{State::Closed, "Closed"},
                                                 {State::Connecting, "Connecting"},
                                                 {State::Open, "Open"},
                                                 {State::HalfClosed, "HalfClosed"}};
  for (auto [state, text] : rows) EXPECT_EQ(fmt::format("{}", state), text);
  std::ostringstream os;
  EXPECT_THROW(os << static_cast<State>(9), std::logic_error);
}

}  // namespace
}  // namespace zelt_io::s2s

namespace zelt_io::s2s {
namespace {

// A connection accepted while the gateway stops is neither kept nor started.
TEST(Session, ManagerStartsNothingOnceStopping) {
  Session::Manager manager;
  manager.stopping = true;
  auto session = std::make_shared<FakeSession>(manager);
  manager.Start(session);
  EXPECT_EQ(session->starts, 0);
  EXPECT_TRUE(manager.sessions.empty());
}

}  // namespace
}  // namespace zelt_io::s2s

namespace zelt_io::s2s {
namespace {

// A session whose Start fails after it may have begun operations on its
// strand.
class FailingStartSession : public Session {
 public:
  FailingStartSession(Manager &manager, boost::asio::io_context &io)
      : Session(manager), strand(boost::asio::make_strand(io)) {}
  void Start() override { throw std::runtime_error("no memory for the first read"); }
  void Stop() override {
    ++stops;
    on_strand = strand.running_in_this_thread();
  }
  boost::asio::any_io_executor GetExecutor() override { return strand; }
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  int stops = 0;
  bool on_strand = false;
};

// The failed session is stopped on its own strand, never beside one of its
// handlers from the caller's strand, and it leaves the set.
TEST(Session, AFailedStartIsStoppedOnTheSessionsStrand) {
  boost::asio::io_context io;
  Session::Manager manager;
  auto session = std::make_shared<FailingStartSession>(manager, io);
  EXPECT_THROW(manager.Start(session), std::runtime_error);
  EXPECT_EQ(session->stops, 0);
  io.run();
  EXPECT_EQ(session->stops, 1);
  EXPECT_TRUE(session->on_strand);
  EXPECT_TRUE(manager.sessions.empty());
}

}  // namespace
}  // namespace zelt_io::s2s
