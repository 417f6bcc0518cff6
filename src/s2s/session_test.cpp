#include "s2s/session.h"

#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace zelt_io::s2s {
namespace {

// A session that only counts its starts and stops.
class CountingSession : public Session {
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
  std::vector<std::shared_ptr<CountingSession>> made(64);
  std::thread a([&] {
    for (int i = 0; i < 32; ++i) made[i] = std::make_shared<CountingSession>(manager);
  });
  std::thread b([&] {
    for (int i = 32; i < 64; ++i) made[i] = std::make_shared<CountingSession>(manager);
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
  auto session = std::make_shared<CountingSession>(manager);
  std::vector<State> reported;
  std::vector<boost::system::error_code> errors;
  session->state_change_callback = [&](const std::shared_ptr<Session> &s) {
    reported.push_back(s->state.load());
  };
  session->error_callback = [&](const std::shared_ptr<Session> &, boost::system::error_code ec) {
    errors.push_back(ec);
  };

  manager.Start(session);
  manager.Start(session);
  EXPECT_EQ(session->starts, 2);
  EXPECT_EQ(manager.Size(), 1u);

  session->ChangeState(State::Open);
  session->ChangeState(State::Open);
  EXPECT_EQ(reported, (std::vector<State>{State::Open, State::Open}));

  session->HandleError({});  // not a failure: no callback, still stopped
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(session->stops, 1);
  EXPECT_EQ(manager.Size(), 0u);

  session->HandleError(boost::asio::error::connection_reset);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(session->stops, 2);
}

TEST(Session, EachSideCountsTheBytesWrittenToIt) {
  Session::Manager manager;
  auto session = std::make_shared<CountingSession>(manager);
  session->UpdateUpstreamSent(7);
  session->UpdateDownstreamSent(1000);
  session->UpdateDownstreamSent(2000);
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
  bool done = false;
  manager.StopAll([&] { done = true; });
  EXPECT_TRUE(done) << "nothing to stop: done at once";
  auto session = std::make_shared<CountingSession>(manager);
  manager.Start(session);
  EXPECT_EQ(session->starts, 0);
  EXPECT_EQ(session->stops, 1);
  EXPECT_TRUE(session->reset_streams);
  EXPECT_EQ(manager.Size(), 0u);
}

}  // namespace
}  // namespace zelt_io::s2s

namespace zelt_io::s2s {
namespace {

// A session on a strand of its own that records how it was stopped; its
// Start or its Stop may fail.
class StrandSession : public Session {
 public:
  enum class Fails { none, start, stop };
  StrandSession(Manager &manager, boost::asio::io_context &io, Fails fails)
      : Session(manager), strand(boost::asio::make_strand(io)), fails(fails) {}
  void Start() override {
    if (fails == Fails::start) throw std::runtime_error("no memory for the first read");
  }
  void Stop() override {
    ++stops;
    on_strand = strand.running_in_this_thread();
    cut_short = reset_streams.load();
    if (fails == Fails::stop) throw std::runtime_error("stop failed");
  }
  boost::asio::any_io_executor GetExecutor() override { return strand; }
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  Fails fails;
  int stops = 0;
  bool on_strand = false, cut_short = false;
};

// The failed session is stopped on its own strand, never beside one of its
// handlers from the caller's strand, and it leaves the set.
TEST(Session, AFailedStartIsStoppedOnTheSessionsStrand) {
  boost::asio::io_context io;
  Session::Manager manager;
  auto session = std::make_shared<StrandSession>(manager, io, StrandSession::Fails::start);
  EXPECT_THROW(manager.Start(session), std::runtime_error);
  EXPECT_EQ(session->stops, 0);
  io.run();
  EXPECT_EQ(session->stops, 1);
  EXPECT_TRUE(session->on_strand);
  EXPECT_EQ(manager.Size(), 0u);
}

// The gateway's stop empties the set at once and stops each session later,
// once, on its own strand and cut short; what comes after it (stopping the
// event loop) runs once the last stop has run, also when a stop threw.
TEST(Session, StopAllStopsEachSessionOnItsStrandThenRunsDoneOnce) {
  boost::asio::io_context io;
  Session::Manager manager;
  std::vector<std::shared_ptr<StrandSession>> live;
  using Fails = StrandSession::Fails;
  for (Fails fails : {Fails::none, Fails::stop, Fails::none}) {
    live.push_back(std::make_shared<StrandSession>(manager, io, fails));
    manager.Start(live.back());
  }
  int done = 0;
  std::size_t stopped_before_done = 0;
  manager.StopAll([&] {
    ++done;
    for (auto &s : live) stopped_before_done += s->stops;
  });
  EXPECT_EQ(manager.Size(), 0u);
  EXPECT_EQ(done, 0);
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::runtime_error &) {
      io.restart();  // as the gateway's loop goes on after a handler threw
    }
  }
  EXPECT_EQ(done, 1);
  EXPECT_EQ(stopped_before_done, live.size());
  for (auto &s : live) {
    EXPECT_EQ(s->stops, 1);
    EXPECT_TRUE(s->on_strand);
    EXPECT_TRUE(s->cut_short);
  }
  EXPECT_TRUE(manager.Stopping());
}

}  // namespace
}  // namespace zelt_io::s2s
