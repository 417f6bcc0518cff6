#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/ostream.h>

namespace zelt_io::s2s {

// The life of a forwarding session.
enum class State : int32_t { Closed = 0, Connecting = 1, Open = 2, HalfClosed = 3 };

// "Closed", "Connecting", "Open", "HalfClosed"; throws std::logic_error
// "Unsupported state" for any other value.
std::ostream &operator<<(std::ostream &os, State state);

// Byte counts of one side of a session.
struct SideStats {
  bool shut_down = false;             // the write half of this side is shut
  std::atomic<uint64_t> sent{0};      // bytes written to this side
  std::atomic<uint64_t> received{0};  // bytes read from this side
};

// The base of every forwarding session: identity, state, byte counters and the
// two callbacks through which it reports to its bridge. Always owned through
// std::shared_ptr.
class Session : public std::enable_shared_from_this<Session> {
 public:
  class Manager;

  explicit Session(Manager &manager);
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  virtual ~Session() = default;

  // Records the start time.
  virtual void Start();
  // Does nothing in the base.
  virtual void Stop();
  // The strand on which the session's handlers run.
  virtual boost::asio::any_io_executor GetExecutor() = 0;

  // Stores `state` and reports it through the state-change callback.
  void ChangeState(State state);
  // Reports a failed code through the error callback, then stops the session
  // through its manager abortively (see StopAbortively). A code that is no
  // failure stops it without the callback and without resets. Once the
  // session has been stopped nothing is reported: its operations that end
  // after the stop were cut short by it.
  void HandleError(boost::system::error_code ec);
  // Stops the session through its manager after one side was reset or failed:
  // every stream whose sending has not ended in order is reset instead of
  // closed, so that no peer takes a cut stream for a whole one. The error
  // callback is not called.
  void StopAbortively();
  // Accounts n bytes written to the downstream or upstream side.
  void UpdateDownstreamSent(std::size_t n);
  void UpdateUpstreamSent(std::size_t n);

  Manager &manager;
  std::function<void(std::shared_ptr<Session>)> state_change_callback;
  std::function<void(std::shared_ptr<Session>, boost::system::error_code)> error_callback;
  const uint32_t uid;
  std::atomic<State> state{State::Closed};
  std::chrono::system_clock::time_point start_time{};
  SideStats downstream_stats;
  SideStats upstream_stats;
  // reset_streams is set before a stop that cuts the session short (a
  // failure, a reset, the gateway's stop): the stop then resets every stream
  // whose sending has not ended in order, and closes the others in order.
  std::atomic<bool> reset_streams{false};
  // stopped is set by the session's first stop. A session stopped before it
  // started never starts.
  std::atomic<bool> stopped{false};
};

// The registry of live sessions: one reference to each.
class Session::Manager {
 public:
  Manager() = default;
  Manager(const Manager &) = delete;
  Manager &operator=(const Manager &) = delete;

  // A burst of at least this many sessions that has shrunk to an eighth gives
  // the memory it used back to the system.
  static constexpr std::size_t kBurstSessions = 256;

  // Inserts the session into the set, then starts it (outside the lock).
  // Once the gateway is stopping, a new session is neither kept nor started:
  // it is stopped abortively at once, which resets its accepted stream. When
  // the session's Start throws, the session is stopped on its own strand, as
  // every stop, and the exception goes on to the caller.
  void Start(const std::shared_ptr<Session> &session);
  // Stops the session (outside the lock), then erases it from the set.
  void Stop(const std::shared_ptr<Session> &session);
  // The gateway's stop: from now on no session is started (see Start), and
  // every session in the set leaves it and is stopped on its own strand, so
  // the stop never overlaps one of its handlers. The stop cuts them short
  // (reset_streams). `done` runs once the last of those stops has run, also
  // when one threw; at once, on the calling thread, when the set was empty.
  void StopAll(std::function<void()> done);
  // Whether the gateway has begun to stop.
  bool Stopping();
  // How many sessions the set holds.
  std::size_t Size();

 private:
  // mutex guards the fields below; a session's own lock is taken after it,
  // never before.
  std::mutex mutex;
  // sessions holds one reference to every live session.
  std::set<std::shared_ptr<Session>> sessions;
  // stopping_ is set when the gateway begins to stop.
  bool stopping_ = false;
  // peak_ is the largest size of the set since memory was last given back.
  std::size_t peak_ = 0;
  // trim_when_empty_ is set when memory was given back while sessions of the
  // burst were still alive: it is given back once more when the set empties.
  bool trim_when_empty_ = false;
};

}  // namespace zelt_io::s2s

template <>
struct fmt::formatter<zelt_io::s2s::State> : fmt::ostream_formatter {};
