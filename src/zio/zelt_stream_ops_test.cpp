#include "zio/zelt_stream_ops.h"

#include <array>

#include <gtest/gtest.h>

#include "zio_test_support.h"

namespace zelt_io::test {
namespace {

using SessionOps = ZioTest;

// The half-close ends the sending direction only: the far end reads end of
// stream and can still send. A closed socket is not touched.
TEST_F(SessionOps, ShutdownSendEndsTheSendingDirectionOfAnOpenSocketOnly) {
  zio_socket_t far = ZIO_INVALID_SOCKET;
  socket_type s = connected(7001, far);
  ShutdownSend(s);
  EXPECT_EQ(fake_zio::shutdowns(s.native_handle()), std::vector<int>{1});
  char byte = 0;
  EXPECT_EQ(zio_recv(far, &byte, 1), 0);
  EXPECT_EQ(zio_send(far, "x", 1), 1);

  const zio_socket_t handle = s.native_handle();
  s.close();
  ShutdownSend(s);
  EXPECT_EQ(fake_zio::shutdowns(handle), std::vector<int>{1});
}

// An abortive close cuts the stream: the far end's reader is told of a reset,
// not of a clean end; no half-close goes before it. A closed socket is not
// touched.
TEST_F(SessionOps, AbortiveCloseResetsTheFarEndsReader) {
  zio_socket_t far = ZIO_INVALID_SOCKET;
  socket_type s = connected(7002, far);
  const zio_socket_t handle = s.native_handle();
  ResetOnClose(s);
  s.close();
  EXPECT_TRUE(fake_zio::shutdowns(handle).empty());
  char byte = 0;
  EXPECT_EQ(zio_recv(far, &byte, 1), -1);
  EXPECT_EQ(zio_errno(), ECONNRESET);
  ResetOnClose(s);
}

// Any range of endpoints will do; they are tried in order.
TEST_F(SessionOps, ConnectRangeTakesAnyRangeOfEndpoints) {
  zio_socket_t listener = raw_listener(v4(7003));
  fake_zio::script_connect(7004, ECONNREFUSED);
  socket_type s(strand());
  const std::array<endpoint_type, 2> endpoints{v4(7004), v4(7003)};
  completion<endpoint_type> done;
  ConnectRange(s, endpoints, done.handler());
  ASSERT_TRUE(run_until([&] { return done.calls == 1; }));
  EXPECT_FALSE(done.ec) << done.ec.message();
  EXPECT_EQ(done.value(), v4(7003));
  EXPECT_NE(zio_accept(listener, nullptr, nullptr), ZIO_INVALID_SOCKET);
}

}  // namespace
}  // namespace zelt_io::test
