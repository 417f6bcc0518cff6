#include "zio/range_connect_op.h"

#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "zio_test_support.h"

namespace zelt_io::test {
namespace {

using sys = boost::system::error_code;

sys sys_error(int e) {
  return sys(e, boost::system::system_category());
}

using RangeConnect = ZioTest;

// How one endpoint of the list answers.
struct answer {
  enum kind { listener, refused_in_connect, pending_error } k;
  int error = 0;
  bool v6 = false;
};

TEST_F(RangeConnect, TriesEachEndpointOnceInOrderAndCompletesOnce) {
  struct row {
    const char *name;
    std::vector<answer> answers;
    int expected_error;      // 0: success
    int connected_index;     // the endpoint reported on success
    bool inside_initiation;  // every attempt failed inside zio_connect
  } rows[] = {
      {"second answers after the first times out",
       {{answer::refused_in_connect, ETIMEDOUT}, {answer::listener}},
       0,
       1,
       false},
      {"every attempt fails in connect: the last error",
       {{answer::refused_in_connect, ETIMEDOUT}, {answer::refused_in_connect, ECONNRESET}},
       ECONNRESET,
       -1,
       true},
      {"pending error read after the wait moves on",
       {{answer::pending_error, ECONNRESET},
        {answer::refused_in_connect, ECONNREFUSED},
        {answer::listener}},
       0,
       2,
       false},
      {"pending error on the last endpoint",
       {{answer::refused_in_connect, ETIMEDOUT}, {answer::pending_error, EHOSTUNREACH}},
       EHOSTUNREACH,
       -1,
       false},
      {"IPv6 endpoint", {{answer::listener, 0, true}}, 0, 0, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    next_case();
    std::vector<endpoint_type> endpoints;
    std::vector<fake_zio::connect_call> expected_calls;
    for (std::size_t i = 0; i < r.answers.size(); ++i) {
      const auto &a = r.answers[i];
      const uint16_t port = static_cast<uint16_t>(5000 + i);
      endpoints.push_back(a.v6 ? v6(port) : v4(port));
      expected_calls.push_back({port, static_cast<socklen_t>(a.v6 ? 28 : 16), true});
      if (a.k == answer::listener) raw_listener(endpoints.back());
      if (a.k == answer::refused_in_connect) fake_zio::script_connect(port, a.error);
      if (a.k == answer::pending_error) fake_zio::script_connect(port, 0, a.error);
    }
    socket_type s(strand());
    completion<endpoint_type> done;
    async_range_connect(s, endpoints, done.handler());
    EXPECT_EQ(done.calls, r.inside_initiation ? 1 : 0);
    ASSERT_TRUE(run_until([&] { return done.calls == 1; }));
    settle();
    EXPECT_EQ(done.calls, 1);
    if (r.expected_error == 0) {
      EXPECT_FALSE(done.ec) << done.ec.message();
      EXPECT_EQ(done.value(), endpoints[r.connected_index]);
      EXPECT_TRUE(s.is_open());
    } else {
      EXPECT_EQ(done.ec, sys_error(r.expected_error));
      EXPECT_EQ(done.value(), endpoint_type());
    }
    const auto calls = fake_zio::connects();
    ASSERT_EQ(calls.size(), expected_calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].port, expected_calls[i].port);
      EXPECT_EQ(calls[i].addrlen, expected_calls[i].addrlen);
      EXPECT_EQ(calls[i].nonblocking, expected_calls[i].nonblocking);
    }
    // Each attempt but the last was closed before the next; the last one's
    // transport socket stays with the socket.
    EXPECT_EQ(fake_zio::calls().closes, static_cast<int>(r.answers.size()) - 1);
  }
}

TEST_F(RangeConnect, EmptyListCompletesWithNotFoundThroughTheExecutor) {
  socket_type s(strand());
  completion<endpoint_type> done;
  async_range_connect(s, {}, done.handler());
  EXPECT_EQ(done.calls, 0);
  settle();
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.ec, boost::asio::error::not_found);
  EXPECT_EQ(done.value(), endpoint_type());
  EXPECT_TRUE(fake_zio::connects().empty());
  EXPECT_FALSE(s.is_open());
}

// A connect under way holds no thread: the event loop runs other work
// meanwhile, and the outcome, once the transport tells it, moves on to the
// next endpoint and completes the handler once, on the socket's strand.
TEST_F(RangeConnect, AConnectUnderWayHoldsNoThread) {
  fake_zio::script_connect(5000, 0, 0, true);
  raw_listener(v4(5001));
  const auto socket_strand = boost::asio::make_strand(io);
  socket_type s(socket_strand);
  completion<endpoint_type> done;
  bool on_strand = false;
  async_range_connect(s, {v4(5000), v4(5001)},
                      [&, h = done.handler()](const sys &ec, endpoint_type ep) mutable {
                        on_strand = socket_strand.running_in_this_thread();
                        h(ec, std::move(ep));
                      });
  bool other_work = false;
  boost::asio::post(io, [&] { other_work = true; });
  ASSERT_TRUE(run_until([&] { return other_work; }));
  settle();
  EXPECT_EQ(done.calls, 0);
  ASSERT_EQ(fake_zio::connects().size(), 1u);
  fake_zio::finish_connect(s.native_handle(), ETIMEDOUT);
  ASSERT_TRUE(run_until([&] { return done.calls == 1; }));
  settle();
  EXPECT_EQ(done.calls, 1);
  EXPECT_FALSE(done.ec) << done.ec.message();
  EXPECT_EQ(done.value(), v4(5001));
  EXPECT_TRUE(on_strand);
  EXPECT_EQ(fake_zio::connects().size(), 2u);
}

// Losing the transport socket ends the connect: closed while the transport
// connects, with operation_aborted; not reopened for the next endpoint, with
// the reopen's own error (a session that ran out of descriptors says so, not
// that it was canceled), and no further attempt.
TEST_F(RangeConnect, LosingTheSocketAborts) {
  {
    fake_zio::script_connect(5000, 0, 0, true);
    socket_type s(strand());
    completion<endpoint_type> done;
    async_range_connect(s, {v4(5000), v4(5001)}, done.handler());
    const zio_socket_t connecting = s.native_handle();
    settle();
    EXPECT_EQ(done.calls, 0);
    s.close();
    EXPECT_TRUE(fake_zio::closed(connecting));
    settle();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.ec, boost::asio::error::operation_aborted);
    EXPECT_EQ(logs().take(),
              (std::vector<log_line>{{"zelt.io-cpp", spdlog::level::debug,
                                      "async_connect signal_handler error=" +
                                          sys(boost::asio::error::operation_aborted).message()}}));
    EXPECT_EQ(fake_zio::connects().size(), 1u);
  }
  next_case();
  {
    fake_zio::script_connect(5000, 0, ECONNRESET);  // answers, then reports a failure
    socket_type s(strand());
    completion<endpoint_type> done;
    async_range_connect(s, {v4(5000), v4(5001)}, done.handler());
    fake_zio::fail_next_socket(EMFILE);  // the reopen for the second endpoint
    ASSERT_TRUE(run_until([&] { return done.calls == 1; }));
    settle();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.ec, sys_error(EMFILE));
    EXPECT_EQ(fake_zio::connects().size(), 1u);
    EXPECT_FALSE(s.is_open());
  }
}

}  // namespace
}  // namespace zelt_io::test
