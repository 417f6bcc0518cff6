#pragma once

// A UDP relay for the end-to-end tests that stands between two gateways on
// loopback and impairs what it passes on: delay, loss (independent, in bursts
// and of given kinds while a connection is young), reordering, duplication
// and changed bytes, set for each direction on its own and changeable while
// it runs. It can also flood the flows it relays with garbage, as a peer
// sending from the connection's own addresses would.
//
// The near gateway sends to port(); for every address it sends from (one per
// transport connection) the relay opens a socket of its own towards the far
// gateway, so the far gateway sees one sender per connection, as without the
// relay.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace e2e {

// What the relay does to the datagrams of one direction; probabilities are
// per datagram and drawn one after the other in the order of the fields.
struct Impairment {
  // delay holds every datagram this long before it is passed on: one way of a
  // long round trip.
  std::chrono::microseconds delay{0};
  // loss drops a datagram.
  double loss = 0;
  // burst starts a loss burst: the datagram and the next burst_len - 1 are
  // dropped.
  double burst = 0;
  int burst_len = 0;
  // reorder holds a datagram back for reorder_delay, so that the datagrams
  // behind it overtake it.
  double reorder = 0;
  std::chrono::microseconds reorder_delay{3000};
  // duplicate sends a datagram twice.
  double duplicate = 0;
  // corrupt changes one byte at a random offset in [corrupt_from,
  // corrupt_to) of the datagram (nothing when the datagram is shorter), and
  // only in datagrams whose first byte b has (b & kind_mask) == kind.
  double corrupt = 0;
  std::size_t corrupt_from = 0;
  std::size_t corrupt_to = SIZE_MAX;
  uint8_t kind_mask = 0;
  uint8_t kind = 0;
  // drop_first drops the first that many datagrams whose first byte is
  // drop_kind, counted from when the impairment is set.
  int drop_first = 0;
  uint8_t drop_kind = 0;
  // drop_early_kinds are dropped for the first drop_early_for of each flow
  // (each transport connection), counted from the flow's first datagram (the
  // near gateway's first): a path that loses a connection's set-up for a
  // while.
  std::vector<uint8_t> drop_early_kinds;
  std::chrono::milliseconds drop_early_for{0};
};

class UdpImpairRelay {
 public:
  // The two directions: from the near gateway to the far one, and back.
  enum Direction { kToFar = 0, kToNear = 1 };
  struct Counts {
    uint64_t passed = 0, dropped = 0, reordered = 0, duplicated = 0, corrupted = 0, flooded = 0;
  };

  // Binds the near gateway's side on the loopback address; relays nothing
  // until Start.
  explicit UdpImpairRelay(uint32_t seed = 1);
  ~UdpImpairRelay();
  UdpImpairRelay(const UdpImpairRelay &) = delete;
  UdpImpairRelay &operator=(const UdpImpairRelay &) = delete;

  // The loopback UDP port the near gateway sends to.
  uint16_t port() const { return port_; }
  // Relays to 127.0.0.1:far_port from now on.
  void Start(uint16_t far_port);
  // Replaces one direction's impairment.
  void Set(Direction d, const Impairment &impairment);
  // Starts or stops a flood of garbage datagrams (1 to 1,400 random bytes,
  // half of them behind a kind byte that the transport knows) into every flow
  // in direction d, sent from the flow's own addresses as fast as the relay's
  // thread for it can: what a peer that forges the connection's addresses
  // sends.
  void Flood(Direction d, bool on);
  // Starts or stops the same flood towards the far gateway from sockets of
  // the relay's own, strangers to every connection.
  void FloodFromStrangers(bool on);
  Counts counts(Direction d) const;
  // The number of transport connections the relay has seen.
  std::size_t flows() const;

 private:
  struct Flow {
    sockaddr_in near_addr{};
    int fd = -1;                                  // connected to the far gateway
    std::chrono::steady_clock::time_point first;  // when its first datagram came
  };
  struct Held {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    int fd;
    sockaddr_in to;  // sin_family 0: fd is connected
    std::vector<uint8_t> bytes;
    bool operator>(const Held &o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };
  struct DirState {
    Impairment imp;
    int burst_left = 0;
    int kind_dropped = 0;
    std::atomic<uint64_t> passed{0}, dropped{0}, reordered{0}, duplicated{0}, corrupted{0},
        flooded{0};
  };

  void Run();
  void Relay(Direction d, const Flow &flow, uint8_t *data, std::size_t len);
  void Send(int fd, const sockaddr_in *to, const uint8_t *data, std::size_t len);
  // Floods direction d (kToFar from strangers when strangers).
  void FloodLoop(Direction d, bool strangers);
  Flow *FlowFor(const sockaddr_in &from);

  uint32_t seed_;
  std::mt19937_64 rng_;  // guarded by mutex_
  int near_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in far_{};
  mutable std::mutex mutex_;  // flows_, the impairments and the random state
  std::map<uint64_t, std::unique_ptr<Flow>> flows_;
  DirState dir_[2];
  std::vector<Held> held_;  // a min-heap by due time
  uint64_t held_seq_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Flooders of the two directions and the strangers' one.
  std::atomic<bool> flooding_[3] = {false, false, false};
  std::thread flooder_[3];
};

}  // namespace e2e
