#include "s2s/session.h"

#include <stdexcept>

namespace zelt_io::s2s {

namespace {
// Session ids are process-wide and start at 2.
std::atomic<uint32_t> NEXT_UID{2};
}  // namespace

std::ostream &operator<<(std::ostream &os, State state) {
  switch (state) {
    case State::Closed:
      return os << "Closed";
    case State::Connecting:
      return os << "Connecting";
    case State::Open:
      return os << "Open";
    case State::HalfClosed:
      return os << "HalfClosed";
  }
  throw std::logic_error("Unsupported state");
}

Session::Session(Manager &manager) : manager(manager), uid(NEXT_UID.fetch_add(1)) {}

void Session::Start() {
  start_time = std::chrono::system_clock::now();
}

void Session::Stop() {}

void Session::ChangeState(State new_state) {
  state.store(new_state, std::memory_order_seq_cst);
  if (state_change_callback) state_change_callback(shared_from_this());
}

void Session::HandleError(boost::system::error_code ec) {
  auto self = shared_from_this();
  if (ec && error_callback) error_callback(self, ec);
  manager.Stop(self);
}

void Session::UpdateSent(SideStats &side, std::size_t n) {
  const auto now = std::chrono::system_clock::now();
  if (now - window_start > window_length) {
    downstream_stats.last_window_sent.store(downstream_stats.window_sent.load());
    downstream_stats.window_sent.store(0);
    upstream_stats.last_window_sent.store(upstream_stats.window_sent.load());
    upstream_stats.window_sent.store(0);
    window_start = now;
  }
  side.window_sent.fetch_add(n);
  side.sent.fetch_add(n);
}

void Session::UpdateDownstreamSent(std::size_t n) {
  UpdateSent(downstream_stats, n);
}

void Session::UpdateUpstreamSent(std::size_t n) {
  UpdateSent(upstream_stats, n);
}

void Session::Manager::Start(const std::shared_ptr<Session> &session) {
  {
    std::lock_guard lock(mutex);
    sessions.insert(session);
  }
  session->Start();
}

void Session::Manager::Stop(const std::shared_ptr<Session> &session) {
  session->Stop();
  std::lock_guard lock(mutex);
  sessions.erase(session);
}

}  // namespace zelt_io::s2s
