/*
 * Runs sockets of a Boost.Asio service for the zio transport against a fake of the transport
 * library. A typical test takes a connected socket and its far end, tells the fake what to refuse
 * or how much window to allow, starts an operation with a completion recorder, and turns the event
 * loop until the recorder counts a call. It then compares the error, the value, the log lines and
 * the lengths the library was asked for. Taking the log empties it, so a check sees what was
 * written since the last take. Table-driven tests that depend on the fake's state call next_case()
 * before each row.
 */
#include "zio/zelt_io_socket_service.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "zio/range_connect_op.h"
#include "zio/spdlog_sink.h"
#include "zio/transfer_condition.h"
#include "zio/zelt_stream_socket.h"
#include "zio_test_support.h"

// C linkage keeps the name unmangled, so the linker can match it with a function compiled as C.
extern "C" int zio_header_c_probe(void);

namespace zelt_io::test {
namespace {

using boost::asio::error::operation_aborted;
using fake_zio::op;
using sys = boost::system::error_code;

// Builds the expected value for library failures. Error codes compare equal when both number and
// category agree, so the same number in another category does not match.
sys system_error(int e) {
  return sys(e, boost::system::system_category());
}

// Reads until zio_recv returns zero or less, so an empty queue, the end of the stream and an error
// all end it alike; callers judge by the bytes returned. Reading also makes room in the sender's
// window, which the blocked-send tests use to wake a waiting write.
std::string drain(zio_socket_t far) {
  std::string got;
  char buf[65536];
  for (int64_t n; (n = zio_recv(far, buf, sizeof buf)) > 0;) got.append(buf, n);
  return got;
}

TEST(ZioHeader, CompilesAsC) {
  EXPECT_EQ(zio_header_c_probe(), 11);
}

// --- Lifetime of the service and of the transport library ---

using ServiceLifetime = ZioTest;

TEST_F(ServiceLifetime, FirstSocketStartsTheLibraryAndTheEventLoopStopsItOnce) {
  {
    boost::asio::io_context loop;
    // Creating the loop alone starts nothing: the service, and the library with it, comes up with
    // the first socket, and the second socket finds it already there.
    EXPECT_EQ(fake_zio::calls().init, 0);
    socket_type a(loop), b(loop);
    EXPECT_EQ(fake_zio::calls().init, 1);
    EXPECT_EQ(fake_zio::installed_sink(), &detail::spdlog_sink);
    EXPECT_EQ(fake_zio::calls().fini, 0);
  }
  // Checked outside the block because the stop happens when the loop is destroyed, after both
  // sockets are gone.
  EXPECT_EQ(fake_zio::calls().fini, 1);
}

TEST_F(ServiceLifetime, LibraryLevelIsTakenOnceFromTheLibraryLogger) {
  struct row {
    spdlog::level::level_enum logger_level;
    int stored;  // the library stores a requested 5 as 6
  } rows[] = {{spdlog::level::trace, 6}, {spdlog::level::debug, 4}, {spdlog::level::info, 3},
              {spdlog::level::warn, 2},  {spdlog::level::err, 1},   {spdlog::level::critical, 0},
              {spdlog::level::off, -1}};
  for (const auto &r : rows) {
    next_case();
    // The level has to be set before the row's first socket, since creating that socket is what
    // makes the service read it. The new loop in each row brings a new service, so the level is
    // read afresh.
    spdlog::get("zelt.io-c")->set_level(r.logger_level);
    boost::asio::io_context loop;
    socket_type s(loop);
    EXPECT_EQ(fake_zio::stored_log_level(), r.stored) << r.logger_level;
    spdlog::get("zelt.io-c")->set_level(spdlog::level::debug);
    socket_type later(loop);  // the same service: the level is not taken again
    EXPECT_EQ(fake_zio::stored_log_level(), r.stored) << r.logger_level;
  }
  // In spdlog n_levels is 7, one past off, and is still accepted; 8 lies beyond the enumerators
  // and reaches the throw.
  EXPECT_EQ(detail::library_level(spdlog::level::n_levels), 5);
  EXPECT_THROW(
      {
        try {
          detail::library_level(static_cast<spdlog::level::level_enum>(8));
        } catch (const std::logic_error &e) {
          EXPECT_STREQ(e.what(), "Unsupported spdlog level");
          // Rethrown so that the outer EXPECT_THROW still sees the exception; swallowing it here
          // would fail the test even with the right message.
          throw;
        }
      },
      std::logic_error);
}

// Handlers the event loop never ran are destroyed after the library has
// stopped and freed every socket: a socket they hold must not reach it again.
TEST_F(ServiceLifetime, SocketsDestroyedWithTheEventLoopsLeftoversMakeNoLibraryCall) {
  {
    boost::asio::io_context loop;
    auto held = std::make_shared<socket_type>(loop);
    sys ec;
    held->open(zeltstream::v4(), ec);
    ASSERT_FALSE(ec);
    // The loop is never run, so after the reset below this queued handler holds the last
    // reference, and the socket dies with the loop's queue instead of before it.
    boost::asio::post(loop, [held] {});
    held.reset();
  }
  EXPECT_EQ(fake_zio::calls().fini, 1);
  EXPECT_EQ(fake_zio::calls().closes, 0);
}

// --- Open and close ---

using OpenClose = ZioTest;

TEST_F(OpenClose, FailedCreationReportsTheLibraryErrnoAndLeavesTheSocketClosed) {
  socket_type s(strand());
  // The failure applies to one creation: the same socket opens normally on the next try, which
  // shows that the failed attempt left nothing behind that blocks a retry.
  fake_zio::fail_next_socket(EMFILE);
  sys ec;
  s.open(zeltstream::v6(), ec);
  EXPECT_EQ(ec, system_error(EMFILE));
  EXPECT_FALSE(s.is_open());
  EXPECT_TRUE(logs().take().empty());
  s.open(zeltstream::v6(), ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(s.is_open());
  s.open(zeltstream::v6(), ec);
  EXPECT_EQ(ec, boost::asio::error::already_open);
}

TEST_F(OpenClose, FailedRegistrationKeepsTheHandleUntilCloseAndWaitsFailAtOnce) {
  socket_type s(strand());
  // Creation itself succeeds here; what fails is handing the signal descriptor to the reactor.
  // That is why open reports EBADF while the socket still counts as open and owns a handle.
  fake_zio::break_next_signal_fd();
  sys ec;
  s.open(zeltstream::v4(), ec);
  EXPECT_EQ(ec, system_error(EBADF));
  EXPECT_TRUE(s.is_open());
  // Saved now because the socket no longer holds the handle after close, and the fake is asked
  // about it by handle.
  const zio_socket_t handle = s.native_handle();

  completion<std::size_t> read;
  char buf[8];
  s.async_read_some(boost::asio::buffer(buf), read.handler());
  ASSERT_TRUE(run_until([&] { return read.calls == 1; }));
  EXPECT_EQ(read.ec, boost::asio::error::bad_descriptor);

  // Close releases the handle and reports success although cancelling the unregistered descriptor
  // fails; that failure shows up as the second log line below.
  s.close(ec);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(s.is_open());
  EXPECT_TRUE(fake_zio::closed(handle));
  const auto text = system_error(EBADF).message();
  EXPECT_EQ(
      logs().take(),
      (std::vector<log_line>{
          {"zelt.io-cpp", spdlog::level::err, "Could not assign native handle(-1): error=" + text},
          {"zelt.io-cpp", spdlog::level::err, "close: cancel failed: ec=" + text}}));
}

TEST_F(OpenClose, CloseLeavesTheSignalDescriptorToTheLibraryAndTwiceIsHarmless) {
  socket_type s(strand());
  sys ec;
  s.open(zeltstream::v4(), ec);
  const zio_socket_t handle = s.native_handle();
  const int fd = fake_zio::signal_fd(handle);
  ASSERT_GE(fd, 0);
  // Moving must carry both the handle and the reactor registration, so that closing the new object
  // ends both and the old one has nothing left to close.
  socket_type moved(std::move(s));  // the registration moves along
  // The moved-from socket's state is what is checked here.
  EXPECT_FALSE(s.is_open());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.native_handle(), handle);
  moved.close(ec);
  // The second close finds no handle and must neither fail nor reach the library, so the count
  // below stays at one.
  moved.close(ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(fake_zio::calls().closes, 1);  // the fake counts a descriptor closed by us as misuse
}

// Every kind of pending operation completes exactly once with
// operation_aborted when its socket closes: while it waits in the reactor, and
// when its readiness was already reported but its continuation had not run.
TEST_F(OpenClose, PendingOperationsCompleteOnceWithOperationAborted) {
  enum class kind { read, write, accept };
  struct row {
    kind k;
    bool readiness_reported;
    const char *note;
  } rows[] = {
      {kind::read, false, nullptr},
      {kind::write, false, nullptr},
      {kind::accept, false, nullptr},
      {kind::read, true,
       "async_receive(handler): wait_read error: impl.zio_ == ZIO_INVALID_SOCKET. Operation "
       "aborted but not reported?"},
      {kind::write, true,
       "async_send(handler): wait_write error: impl.zio_ == ZIO_INVALID_SOCKET. Operation "
       "aborted but not reported?"},
      {kind::accept, true,
       "async_accept(handler): wait_read error: impl.zio_ == ZIO_INVALID_SOCKET. Operation "
       "aborted but not reported?"},
  };
  for (const auto &r : rows) {
    // Gives each row its own number in the trace: a write whose readiness was reported is 1 * 2 +
    // 1 = 3.
    SCOPED_TRACE(static_cast<int>(r.k) * 2 + r.readiness_reported);
    next_case();
    zio_socket_t far = ZIO_INVALID_SOCKET;
    // The accept rows need a listener, so they start from an unopened socket that is opened, bound
    // and set listening just below; far stays invalid for them.
    socket_type s = r.k == kind::accept ? socket_type(strand()) : connected(4000, far);
    if (r.k == kind::accept) {
      sys ec;
      s.open(zeltstream::v4(), ec);
      zio_bind(s.native_handle(), v4(4001).data(), 16);
      zio_listen(s.native_handle(), 128);
    }
    char buf[16] = "0123456789";
    completion<std::size_t> transfer;
    completion<socket_type> accept;
    switch (r.k) {
      case kind::read:
        s.async_read_some(boost::asio::buffer(buf), transfer.handler());
        break;
      case kind::write:
        // A window of four bytes is filled exactly by the first four-byte write, so the second one
        // has to wait for room.
        fake_zio::set_window(s.native_handle(), 4);
        s.async_write_some(boost::asio::buffer(buf, 4), transfer.handler());
        ASSERT_TRUE(run_until([&] { return transfer.calls == 1; }));  // fills the window
        // Forgets the write that filled the window, so the final count covers the pending write
        // alone.
        transfer.calls = 0;
        s.async_write_some(boost::asio::buffer(buf, 4), transfer.handler());
        break;
      case kind::accept:
        s.async_accept(strand(), accept.handler());
        break;
    }
    // Lets the operation reach its wait in the reactor before anything is closed. The take after
    // it drops earlier lines, so the comparison at the end sees what the close caused.
    settle();
    logs().take();
    if (r.readiness_reported) {
      // The reactor reports the readiness first; the close then reaches the
      // socket's strand (posted by a handler the reactor's turn queued ahead
      // of the readiness), and the wait's continuation queues behind it.
      boost::asio::post(io, [&] { boost::asio::post(s.get_executor(), [&] { s.close(); }); });
      // Each kind gets the event it waits for: a byte to read, room in the window, or a client in
      // the queue.
      if (r.k == kind::read) zio_send(far, "x", 1);
      if (r.k == kind::write) drain(far);
      if (r.k == kind::accept) {
        zio_socket_t client = zio_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        zio_connect(client, v4(4001).data(), 16);
      }
    } else {
      s.close();
    }
    settle();
    // The further turns give a second completion the chance to appear, which would raise the count
    // above one.
    settle();
    // A row uses one of the two recorders and the other stays at zero, so the sum is the number of
    // completions.
    const int calls = transfer.calls + accept.calls;
    const sys ec = r.k == kind::accept ? accept.ec : transfer.ec;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ec, operation_aborted);
    std::vector<log_line> expected;
    // The close is ours: what it cut short is logged at debug, no higher.
    if (r.note) expected.push_back({"zelt.io-cpp", spdlog::level::debug, r.note});
    // An accept cut short while still waiting in the reactor logs its own line; a read or write in
    // that state logs nothing, so those two rows expect an empty list.
    if (r.k == kind::accept && !r.readiness_reported)
      expected.push_back({"zelt.io-cpp", spdlog::level::debug,
                          "async_accept wait_read error=" + sys(operation_aborted).message()});
    EXPECT_EQ(logs().take(), expected);
    if (r.k == kind::accept) {
      // The handler receives a socket object even on failure, and it must be a closed one.
      EXPECT_FALSE(accept.value().is_open());
    }
  }
}

TEST_F(OpenClose, ReceiveAndSendOnAClosedSocketAbortThroughTheExecutor) {
  zio_socket_t far;
  socket_type s = connected(4000, far);
  // Kept from before the close, as the fake's record of calls is looked up by handle.
  const zio_socket_t handle = s.native_handle();
  s.close();
  char buf[4] = {};
  completion<std::size_t> read, write;
  s.async_read_some(boost::asio::buffer(buf), read.handler());
  s.async_write_some(boost::asio::buffer(buf), write.handler());
  // Both operations have already failed in effect, yet their handlers must not run inside the
  // initiating call; they wait until the loop turns.
  EXPECT_EQ(read.calls + write.calls, 0);
  settle();
  EXPECT_EQ(read.calls, 1);
  EXPECT_EQ(write.calls, 1);
  EXPECT_EQ(read.ec, operation_aborted);
  EXPECT_EQ(write.ec, operation_aborted);
  EXPECT_TRUE(fake_zio::lengths(handle, op::recv).empty());
  EXPECT_TRUE(fake_zio::lengths(handle, op::send).empty());
}

// --- Receive and send ---

using Transfer = ZioTest;

TEST_F(Transfer, ReceiveDrainsWhatWaitsIntoTheBufferAndLeavesTheRest) {
  zio_socket_t far;
  socket_type s = connected(4000, far);
  // Fifteen bytes in three sends. The first read takes ten of them across the send boundaries, and
  // klmno stays in the library for the second.
  zio_send(far, "abc", 3);
  zio_send(far, "defgh", 5);
  zio_send(far, "ijklmno", 7);

  char big[100], small[10];
  completion<std::size_t> first, second;
  s.async_read_some(boost::asio::buffer(small), first.handler());
  ASSERT_TRUE(run_until([&] { return first.calls == 1; }));
  EXPECT_EQ(std::string(small, first.ec ? 0 : first.value()), "abcdefghij");
  s.async_read_some(boost::asio::buffer(big), second.handler());
  ASSERT_TRUE(run_until([&] { return second.calls == 1; }));
  EXPECT_EQ(std::string(big, second.value()), "klmno");
  // One call filled the small buffer; the large one was asked for the rest
  // until the library had nothing more.
  EXPECT_EQ(fake_zio::lengths(s.native_handle(), op::recv), (std::vector<int>{10, 100, 95}));
}

TEST_F(Transfer, EndOfStreamArrivesAfterTheDataAsTheMiscEndOfFile) {
  zio_socket_t far;
  socket_type s = connected(4000, far);
  zio_send(far, "xy", 2);
  // Ends the far end's sending direction, so the stream finishes right after the two bytes.
  zio_shutdown(far, 1);
  char buf[16];
  completion<std::size_t> data, end, again;
  s.async_read_some(boost::asio::buffer(buf), data.handler());
  ASSERT_TRUE(run_until([&] { return data.calls == 1; }));
  // The end of the stream is already known to the library at this point, but the read that carries
  // data reports success and leaves the end to the next read.
  EXPECT_FALSE(data.ec);
  EXPECT_EQ(data.value(), 2u);
  s.async_read_some(boost::asio::buffer(buf), end.handler());
  ASSERT_TRUE(run_until([&] { return end.calls == 1; }));
  EXPECT_EQ(end.ec, boost::asio::error::eof);
  EXPECT_EQ(&end.ec.category(), &boost::asio::error::get_misc_category());
  // Asio's eof has the value 2 in its misc category, the same number as ENOENT in the system
  // category, so the number alone would not tell them apart.
  EXPECT_NE(end.ec, system_error(2));
  EXPECT_EQ(end.value(), 0u);
  s.async_read_some(boost::asio::buffer(buf), again.handler());  // the library repeats it
  ASSERT_TRUE(run_until([&] { return again.calls == 1; }));
  EXPECT_EQ(again.ec, boost::asio::error::eof);
}

TEST_F(Transfer, EmptyBufferCompletesThroughTheExecutorWithoutLibraryCall) {
  zio_socket_t far;
  socket_type s = connected(4000, far);
  completion<std::size_t> read, write;
  s.async_read_some(boost::asio::mutable_buffer(), read.handler());
  s.async_write_some(boost::asio::const_buffer(), write.handler());
  EXPECT_EQ(read.calls + write.calls, 0);  // never inside the initiating call
  settle();
  EXPECT_EQ(read.calls, 1);
  EXPECT_EQ(write.calls, 1);
  // A zero-length read counts as success, not as end of stream, although it too moves zero bytes.
  EXPECT_FALSE(read.ec || write.ec);
  EXPECT_TRUE(fake_zio::lengths(s.native_handle(), op::recv).empty());
  EXPECT_TRUE(fake_zio::lengths(s.native_handle(), op::send).empty());
}

// A readiness with nothing to move (a stale one) makes the operation wait
// again, noted at debug, and complete once there is progress.
TEST_F(Transfer, EagainBeforeAnyByteWaitsAgainUncompleted) {
  for (op o : {op::recv, op::send}) {
    SCOPED_TRACE(o == op::recv ? "recv" : "send");
    next_case();
    zio_socket_t far;
    socket_type s = connected(4000, far);
    // The next three calls of this kind are refused with EAGAIN. Each refusal sends the operation
    // back to waiting and logs one line, hence the three equal lines expected at the end.
    fake_zio::eagain(s.native_handle(), o, 3);
    char buf[4] = {'a', 'b', 'c', 'd'};
    completion<std::size_t> done;
    if (o == op::recv) {
      zio_send(far, buf, 4);
      s.async_read_some(boost::asio::buffer(buf), done.handler());
    } else {
      s.async_write_some(boost::asio::buffer(buf), done.handler());
    }
    ASSERT_TRUE(run_until([&] { return done.calls == 1; }));
    settle();
    EXPECT_EQ(done.calls, 1);
    EXPECT_FALSE(done.ec);
    EXPECT_EQ(done.value(), 4u);
    const std::string warning = std::string(o == op::recv ? "async_receive" : "async_send") +
                                "(1): Unexpected error, No data and " +
                                system_error(EAGAIN).message();
    const log_line w{"zelt.io-cpp", spdlog::level::debug, warning};
    EXPECT_EQ(logs().take(), (std::vector<log_line>{w, w, w}));
  }
}

TEST_F(Transfer, SendWaitsUntilTheWindowHasRoomThenHandsOverTheWholeBuffer) {
  zio_socket_t far;
  socket_type s = connected(4000, far);
  // The first write uses up all eight bytes of the window, so the next one finds no room, however
  // often the loop turns.
  fake_zio::set_window(s.native_handle(), 8);
  completion<std::size_t> fill, blocked;
  s.async_write_some(boost::asio::buffer("12345678", 8), fill.handler());
  ASSERT_TRUE(run_until([&] { return fill.calls == 1; }));
  s.async_write_some(boost::asio::buffer("abc", 3), blocked.handler());
  settle();
  settle();
  EXPECT_EQ(blocked.calls, 0);
  // Taking the eight bytes at the far end reopens the window, and that is what lets the blocked
  // write go on.
  EXPECT_EQ(drain(far), "12345678");
  ASSERT_TRUE(run_until([&] { return blocked.calls == 1; }));
  EXPECT_FALSE(blocked.ec);
  EXPECT_EQ(blocked.value(), 3u);
  EXPECT_EQ(drain(far), "abc");
}

// Library failures reach the caller as its errno in the system category, and
// only once the data before them is delivered.
TEST_F(Transfer, LibraryErrorsArriveInTheSystemCategoryAfterTheData) {
  struct row {
    op o;
    int error;
  } rows[] = {{op::recv, ETIMEDOUT},
              {op::recv, ECONNRESET},
              {op::send, ECONNRESET},
              {op::send, ETIMEDOUT},
              {op::send, ENOMEM}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.error);
    next_case();
    zio_socket_t far;
    socket_type s = connected(4000, far);
    char buf[8] = "data";
    completion<std::size_t> first, second;
    if (r.o == op::recv) {
      zio_send(far, buf, 4);
      // The buffer holds eight bytes and four are waiting, so the read still has room when it
      // meets the error. It must deliver the four bytes as a success and leave the error to the
      // second read.
      fake_zio::fail(s.native_handle(), op::recv, r.error);
      s.async_read_some(boost::asio::buffer(buf), first.handler());
      ASSERT_TRUE(run_until([&] { return first.calls == 1; }));
      EXPECT_FALSE(first.ec);
      EXPECT_EQ(first.value(), 4u);
      s.async_read_some(boost::asio::buffer(buf), second.handler());
    } else {
      // Nothing was sent before, so the very first write carries the error and there is no earlier
      // success to check.
      fake_zio::fail(s.native_handle(), op::send, r.error);
      s.async_write_some(boost::asio::buffer(buf, 4), second.handler());
    }
    ASSERT_TRUE(run_until([&] { return second.calls == 1; }));
    EXPECT_EQ(second.ec, system_error(r.error));
    EXPECT_EQ(second.value(), 0u);
  }
}

// Two binding sockets joined through the fake (one connected, one accepted),
// each on its own strand, the event loop on two threads: bulk data both ways
// through a small window, each direction ended with zio_shutdown, arrives
// whole and ends with eof. A lost readiness wake-up would stall it.
TEST_F(Transfer, BulkBothWaysThroughASmallWindowArrivesWholeAndEnds) {
  // One end of the connection, writing and reading at the same time. Its handlers capture this, so
  // a side must stay where it is and outlive the run once start() has been called; both are locals
  // that do.
  struct side {
    explicit side(socket_type s) : socket(std::move(s)) {}
    void start(std::string out) {
      // The write refers to these bytes without copying them, so they are moved into a member that
      // lasts until the write completes.
      outgoing = std::move(out);
      boost::asio::async_write(socket, boost::asio::buffer(outgoing),
                               transfer_all_with_max_transfer_size_t(100'000),
                               [this](const sys &ec, std::size_t) {
                                 write_ec = ec;
                                 // Ends this direction after its last byte. Without it the other
                                 // side's read loop would never see eof and would wait until the
                                 // run times out.
                                 zio_shutdown(socket.native_handle(), 1);
                               });
      read();
    }
    void read() {
      socket.async_read_some(boost::asio::buffer(buffer), [this](const sys &ec, std::size_t n) {
        received.append(buffer, n);
        // Starts the next read from the completion of the last one, so at most one read uses the
        // buffer at a time; the loop ends at the first error, normally eof.
        if (!ec) return read();
        read_ec = ec;
      });
    }
    socket_type socket;
    std::string outgoing, received;
    char buffer[32768];
    sys write_ec, read_ec;
  };

  socket_type listener(strand());
  sys ec;
  listener.open(zeltstream::v4(), ec);
  zio_bind(listener.native_handle(), v4(4200).data(), 16);
  zio_listen(listener.native_handle(), 128);
  completion<socket_type> accepted;
  completion<endpoint_type> connected;
  listener.async_accept(strand(), accepted.handler());
  socket_type client(strand());
  async_range_connect(client, {v4(4200)}, connected.handler());
  ASSERT_TRUE(run_until([&] { return accepted.calls == 1 && connected.calls == 1; }));
  ASSERT_FALSE(accepted.ec || connected.ec);

  side a(std::move(client)), b(std::move(accepted.value()));
  // At 64 KiB the windows are far smaller than the 4 MiB and 3 MiB sent, so both writers run out
  // of room again and again and depend on being woken.
  fake_zio::set_window(a.socket.native_handle(), 65536);
  fake_zio::set_window(b.socket.native_handle(), 65536);
  auto pattern = [](std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // Keeps the low byte of each generator step; unsigned arithmetic wraps by definition, so a
    // seed repeats its data exactly. Seed 1 begins with 0xA6, as 0x6D + 0x39 = 0xA6 in the low
    // byte.
    for (auto &c : s) c = static_cast<char>(seed = seed * 1103515245u + 12345u);
    return s;
  };
  a.start(pattern(4 << 20, 1));
  b.start(pattern(3 << 20, 2));
  // An earlier run may have left the loop stopped, and a stopped loop returns from run_for at
  // once. This has to come before either thread starts running it.
  io.restart();
  std::thread second([&] { io.run_for(std::chrono::seconds(10)); });
  io.run_for(std::chrono::seconds(10));
  // The results below are plain members written by handlers on both threads, so they are read
  // after the second thread has ended.
  second.join();

  EXPECT_FALSE(a.write_ec || b.write_ec);
  EXPECT_EQ(a.read_ec, boost::asio::error::eof);
  EXPECT_EQ(b.read_ec, boost::asio::error::eof);
  // Compared as a boolean so that a mismatch prints two sizes instead of megabytes of data.
  EXPECT_TRUE(b.received == a.outgoing) << b.received.size() << " of " << a.outgoing.size();
  EXPECT_TRUE(a.received == b.outgoing) << a.received.size() << " of " << b.outgoing.size();
}

// --- Write limit ---

using WriteLimit = ZioTest;

TEST_F(WriteLimit, ComposedWriteGivesNoCallMoreThanTheMaximum) {
  zio_socket_t far;
  socket_type s = connected(4000, far);
  // The 8 MiB window exceeds the payload, so it is the write limit, not missing room, that splits
  // the write.
  fake_zio::set_window(s.native_handle(), std::size_t{8} << 20);
  std::string payload(3'000'000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);
  completion<std::size_t> write;
  boost::asio::async_write(s, boost::asio::buffer(payload),
                           transfer_all_with_max_transfer_size_t(1'048'576), write.handler());
  ASSERT_TRUE(run_until([&] { return write.calls == 1; }));
  EXPECT_FALSE(write.ec);
  EXPECT_EQ(write.value(), payload.size());
  // Two full pieces and the remainder: 3,000,000 - 2 * 1,048,576 = 902,848.
  EXPECT_EQ(fake_zio::lengths(s.native_handle(), op::send),
            (std::vector<int>{1'048'576, 1'048'576, 902'848}));
  EXPECT_EQ(drain(far), payload);
}

// Buffers beyond what one library call carries: every call is cut to
// 2,147,483,647 bytes. The region is reserved, never touched beyond its first
// page.
TEST_F(WriteLimit, NoLibraryCallCarriesMoreThanItsLengthTypeHolds) {
  // 3 GiB is 3,221,225,472 bytes, more than an int can hold.
  const std::size_t huge = std::size_t{3} << 30;
  void *region = mmap(nullptr, huge, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  zio_socket_t far;
  socket_type s = connected(4000, far);
  zio_send(far, "0123456789", 10);
  completion<std::size_t> read, write, composed;
  s.async_read_some(boost::asio::buffer(region, huge), read.handler());
  ASSERT_TRUE(run_until([&] { return read.calls == 1; }));
  EXPECT_EQ(read.value(), 10u);
  // After the ten bytes 3,221,225,462 are still free, again more than an int holds, so the second
  // request is cut to the same length.
  EXPECT_EQ(fake_zio::lengths(s.native_handle(), op::recv), (std::vector<int>{INT_MAX, INT_MAX}));

  // The fake refuses the sends, so nothing is copied; the lengths asked for
  // are what matters.
  fake_zio::fail(s.native_handle(), op::send, ECONNRESET);
  s.async_write_some(boost::asio::buffer(region, huge), write.handler());
  ASSERT_TRUE(run_until([&] { return write.calls == 1; }));
  // The limit of 4 GiB lies above the size of the buffer and so cuts nothing; the cut to INT_MAX
  // has to come from the socket's own send.
  boost::asio::async_write(s, boost::asio::buffer(region, huge),
                           transfer_all_with_max_transfer_size_t(std::size_t{4} << 30),
                           composed.handler());
  ASSERT_TRUE(run_until([&] { return composed.calls == 1; }));
  EXPECT_EQ(composed.ec, system_error(ECONNRESET));
  EXPECT_EQ(fake_zio::lengths(s.native_handle(), op::send), (std::vector<int>{INT_MAX, INT_MAX}));
  munmap(region, huge);
}

// --- Accept ---

class Accept : public ZioTest {
 protected:
  void SetUp() override {
    ZioTest::SetUp();
    // As a lane sets up its listener.
    sys ec;
    listener.open(zeltstream::v4(), ec);
    ASSERT_FALSE(ec);
    listener.set_option(boost::asio::socket_base::reuse_address(true), ec);
    ASSERT_FALSE(ec) << ec.message();
    listener.bind(v4(4100), ec);
    ASSERT_FALSE(ec) << ec.message();
    listener.listen(128, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  static zio_socket_t raw_connect(uint16_t port) {
    zio_socket_t c = zio_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(zio_connect(c, v4(port).data(), 16), 0);
    return c;
  }

  // Built after the base class, so strand() can already use the fixture's event loop.
  socket_type listener{strand()};
};

TEST_F(Accept, ChildArrivesOnItsOwnExecutorAndCarriesTheConnection) {
  completion<socket_type> accept;
  // A strand separate from the listener's, so the check below can tell that the child took the
  // executor passed to async_accept.
  const auto peer_strand = strand();
  listener.async_accept(peer_strand, accept.handler());
  const zio_socket_t client = raw_connect(4100);
  ASSERT_TRUE(run_until([&] { return accept.calls == 1; }));
  ASSERT_FALSE(accept.ec);
  socket_type child = std::move(accept.value());
  EXPECT_TRUE(child.is_open());
  EXPECT_EQ(child.get_executor(), peer_strand);
  EXPECT_EQ(child.native_handle(), fake_zio::peer(client));

  zio_send(client, "hello", 5);
  char buf[8];
  completion<std::size_t> read;
  child.async_read_some(boost::asio::buffer(buf), read.handler());
  ASSERT_TRUE(run_until([&] { return read.calls == 1; }));
  EXPECT_EQ(std::string(buf, read.value()), "hello");
  EXPECT_TRUE(logs().take().empty());
}

// The library clears the listener's readiness when its queue turns out empty;
// the lane keeps accepting.
TEST_F(Accept, ReadinessWithNobodyToAcceptWaitsAgain) {
  completion<socket_type> accept;
  listener.async_accept(strand(), accept.handler());
  // Reports readiness while the queue is empty, so the accept wakes up, finds no connection and
  // has to wait once more.
  fake_zio::signal_readable(listener.native_handle());
  ASSERT_TRUE(run_until([&] {
    return !logs().take().empty();  // "no connection waiting, waiting again"
  }));
  settle();
  EXPECT_EQ(accept.calls, 0);
  // A real client now completes the same accept, with no second async_accept call.
  raw_connect(4100);
  ASSERT_TRUE(run_until([&] { return accept.calls == 1; }));
  EXPECT_FALSE(accept.ec);
  EXPECT_TRUE(accept.value().is_open());
}

TEST_F(Accept, FailedChildRegistrationIsReportedWithTheChildForItsOwnerToClose) {
  completion<socket_type> accept;
  listener.async_accept(strand(), accept.handler());
  // Created before the break is armed, as the break hits the next signal descriptor and that has
  // to be the child's.
  const zio_socket_t client = zio_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  fake_zio::break_next_signal_fd();  // the child, created by the connect
  ASSERT_EQ(zio_connect(client, v4(4100).data(), 16), 0);
  ASSERT_TRUE(run_until([&] { return accept.calls == 1; }));
  EXPECT_EQ(accept.ec, system_error(EBADF));
  const zio_socket_t child = fake_zio::peer(client);
  // The error comes together with a socket that still owns the child; if the handle were dropped
  // here, nobody could close it.
  EXPECT_EQ(accept.value().native_handle(), child);
  accept.args.reset();  // dropping the socket releases the child
  EXPECT_TRUE(fake_zio::closed(child));
}

// Each step of a listener's set-up reports the library's refusal as its errno
// in the system category: an option the transport does not take, a second
// bind, a listen before any bind.
TEST_F(Accept, ListenerSetUpStepsReportTheLibrarysErrors) {
  struct Row {
    const char *name;
    std::function<void(socket_type &, sys &)> step;
    int expected;
  };
  const Row rows[] = {
      {"unsupported option",
       [](socket_type &s, sys &ec) {
         s.set_option(boost::asio::socket_base::keep_alive(true), ec);
       },
       EINVAL},
      {"second bind", [](socket_type &s, sys &ec) { s.bind(v4(4101), ec); }, EINVAL},
      {"listen before bind",
       [](socket_type &s, sys &ec) {
         // The row's socket was bound before this step, so it is closed and reopened to get one
         // that has no address.
         s.close();
         s.open(zeltstream::v4(), ec);
         // Skipped when the reopen fails, so that error is not overwritten by the result of
         // listen.
         if (!ec) s.listen(128, ec);
       },
       EDESTADDRREQ},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    socket_type s(strand());
    sys ec;
    s.open(zeltstream::v4(), ec);
    // Every row starts bound: the second-bind row needs the earlier address, and the row that must
    // be unbound undoes it itself.
    s.bind(v4(4102), ec);
    ASSERT_FALSE(ec);
    row.step(s, ec);
    EXPECT_EQ(ec, system_error(row.expected)) << ec.message();
  }
}

// A socket that is not listening answers EINVAL; waiting again would spin.
TEST_F(Accept, SocketThatIsNotListeningFailsTheAccept) {
  zio_socket_t far;
  socket_type s = connected(4000, far);
  // The byte makes the socket readable, so the accept's wait ends and the library gets to refuse
  // the accept call itself.
  zio_send(far, "x", 1);  // readable, but not a listener
  completion<socket_type> accept;
  s.async_accept(strand(), accept.handler());
  ASSERT_TRUE(run_until([&] { return accept.calls == 1; }));
  EXPECT_EQ(accept.ec, system_error(EINVAL));
  EXPECT_FALSE(accept.value().is_open());
}

}  // namespace
}  // namespace zelt_io::test
