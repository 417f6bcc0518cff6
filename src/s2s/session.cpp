#include "s2s/session.h"

#include <stdexcept>
#include <vector>

#include <boost/asio/post.hpp>

#include "s2s/buffer_pool.h"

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
  if (!ec) {
    manager.Stop(self);
    return;
  }
  // After the stop, a failure is the stop's own doing (an aborted operation,
  // or the next call of a composed write on the closed socket): no error.
  if (error_callback && !stopped.load()) error_callback(self, ec);
  StopAbortively();
}

void Session::StopAbortively() {
  reset_streams = true;
  manager.Stop(shared_from_this());
}

void Session::UpdateDownstreamSent(std::size_t n) {
  downstream_stats.sent.fetch_add(n);
}

void Session::UpdateUpstreamSent(std::size_t n) {
  upstream_stats.sent.fetch_add(n);
}

void Session::Manager::Start(const std::shared_ptr<Session> &session) {
  bool refused = false;
  {
    std::lock_guard lock(mutex);
    refused = stopping_;
    if (!refused) {
      sessions.insert(session);
      if (sessions.size() > peak_) peak_ = sessions.size();
    }
  }
  if (refused) {
    // Nothing of the session runs yet, so its stop may run here.
    session->reset_streams = true;
    session->Stop();
    return;
  }
  try {
    session->Start();
  } catch (...) {
    // Start may have begun operations whose handlers run on the session's
    // strand: the stop runs there too, never beside one of them.
    try {
      session->reset_streams = true;
      boost::asio::post(session->GetExecutor(), [this, session] { Stop(session); });
    } catch (...) {
      // Nothing can be queued: the session's sockets close when its last
      // reference goes.
    }
    throw;
  }
}

void Session::Manager::StopAll(std::function<void()> done) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mutex);
    stopping_ = true;
    live.assign(sessions.begin(), sessions.end());
    sessions.clear();
  }
  if (live.empty()) {
    done();
    return;
  }
  // What has not ended in order is reset, so that no client or server takes
  // the cut stream for a whole one.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(live.size());
  auto last = std::make_shared<std::function<void()>>(std::move(done));
  for (auto &session : live) {
    session->reset_streams = true;
    boost::asio::post(session->GetExecutor(), [session, remaining, last] {
      // The count goes down even when a stop throws, or `done` would never run.
      struct Count {
        std::atomic<std::size_t> &remaining;
        std::function<void()> &last;
        ~Count() {
          if (remaining.fetch_sub(1) == 1) last();
        }
      } count{*remaining, *last};
      session->Stop();
    });
  }
}

bool Session::Manager::Stopping() {
  std::lock_guard lock(mutex);
  return stopping_;
}

std::size_t Session::Manager::Size() {
  std::lock_guard lock(mutex);
  return sessions.size();
}

void Session::Manager::Stop(const std::shared_ptr<Session> &session) {
  session->Stop();
  bool burst_ended = false;
  {
    std::lock_guard lock(mutex);
    sessions.erase(session);
    if (peak_ >= kBurstSessions && sessions.size() <= peak_ / 8) {
      peak_ = sessions.size();
      burst_ended = true;
      // What is left of the burst goes too, once it has ended.
      trim_when_empty_ = !sessions.empty();
    } else if (trim_when_empty_ && sessions.empty()) {
      trim_when_empty_ = false;
      burst_ended = true;
    }
  }
  // The sessions of the burst are gone (this one goes when its handler
  // returns): without this, the heap they used stays with the process.
  if (burst_ended) BufferPool::Instance().ReleaseIdleMemory();
}

}  // namespace zelt_io::s2s
