// A closed-loop model of one transport connection's receiving direction over
// a bottleneck: a sender pacing datagrams at the rate the receiver grants, a
// drop-tail queue of given size in front of a link of given capacity and
// propagation delay, random loss, and a receiver that measures round trips,
// computes its rate statistics and drives its rate modules the way the
// transport's receiver does. Time is simulated; nothing sleeps.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "zeltrc/rtt.h"
#include "zeltrc/zelt_rate_api.h"

namespace zrctest {

struct PathConfig {
  // capacity_bps is the bottleneck's capacity.
  double capacity_bps = 100e6;
  // rtt_ms is the propagation round trip, split evenly between directions.
  double rtt_ms = 100;
  // buffer_bytes is the drop-tail queue; 0 means one bandwidth-delay product.
  double buffer_bytes = 0;
  // loss is the probability that a datagram leaving the queue is lost.
  double loss = 0;
  // packet_bytes is the datagram size on the wire.
  uint32_t packet_bytes = 1492;
  // seed seeds the loss draws.
  uint64_t seed = 1;
};

struct ReceiverConfig {
  uint16_t alg = RC_ALG_DELAY_LAQ;
  uint8_t predictor = RC_PREDICTOR_FD31;
  // target is the target rate, also the modules' initial rate.
  uint64_t target = 100000000;
  uint32_t policy = RC_POLICY_FAIR;
  uint8_t tq_mode = 1;
  // brtt_autocorrect runs base-RTT validation like the receiver does when
  // autocorrection is configured.
  bool brtt_autocorrect = false;
  // initial_rtt_ms is the base RTT connection initialisation measured; 0
  // means the path's propagation round trip.
  uint32_t initial_rtt_ms = 0;
};

// What the model observed at one module update of the network module.
struct UpdateTrace {
  double t_s;
  uint64_t rate;
  int mode;
  float srtt, brtt, rtt_p, laq, bw_est;
  double queue_ms;
};

class PathModel {
 public:
  PathModel(const PathConfig &path, const ReceiverConfig &rx);
  ~PathModel();
  PathModel(const PathModel &) = delete;
  PathModel &operator=(const PathModel &) = delete;

  // Runs the model until simulated time `until_s` (seconds from the start).
  void RunUntil(double until_s);
  // Adds a module (created by the caller at time zero, like the receiver's
  // others) to the receiver's set, which owns it, and initialises it now.
  void AddModule(zelt_rate_module_t *m);
  // Called with the receive time (ms) and the size of every datagram that
  // arrives, before rate control runs (the receiver's report to its local
  // virtual link).
  std::function<void(uint64_t now_ms, uint32_t bytes)> on_receive;
  // Changes the path from now on (capacity, loss).
  void SetCapacity(double bps) { path_.capacity_bps = bps; }
  void SetLoss(double p) { path_.loss = p; }
  // Lengthens the propagation round trip (a route change); datagrams already
  // on the way keep their delay.
  void SetRtt(double ms) { path_.rtt_ms = ms; }

  // Bits per second delivered to the receiver (lost datagrams excluded) in
  // [from_s, to_s).
  double Goodput(double from_s, double to_s) const;
  // Largest and mean queueing delay (ms) seen by datagrams entering the queue
  // in [from_s, to_s).
  double MaxQueueMs(double from_s, double to_s) const;
  double MeanQueueMs(double from_s, double to_s) const;
  // Datagrams dropped by the full queue in [from_s, to_s).
  uint64_t TailDrops(double from_s, double to_s) const;

  const std::vector<UpdateTrace> &trace() const { return trace_; }
  zelt_rate_module_t *net_module() const { return net_; }
  const rtt_estimator_t &estimator() const { return rtt_; }
  uint64_t current_rate() const { return current_rate_; }
  uint32_t brtt_resets() const { return brtt_resets_; }

 private:
  struct InFlight {
    double arrive_us;
    double send_us;
    uint64_t seq;
  };
  struct RateMsg {
    double arrive_us;
    uint64_t rate;
  };
  struct Bin {
    double delivered_bits = 0;
    double queue_ms_sum = 0;
    double queue_ms_max = 0;
    uint64_t enqueued = 0;
    uint64_t tail_drops = 0;
  };

  void Send(double t_us);
  void Receive(const InFlight &p);
  void RateControl(double now_us);
  void ComputeStats(double now_us);
  Bin &BinAt(double t_us);
  static ox_timeval_t Tv(double t_us);

  PathConfig path_;
  ReceiverConfig rx_cfg_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  double now_us_ = 0;
  double origin_us_;

  // Sender.
  double send_rate_ = 0;
  double next_send_us_ = 0;
  uint64_t next_seq_ = 0;
  // Bottleneck: the time the link finishes the datagrams admitted so far.
  double link_free_us_ = 0;
  std::deque<InFlight> in_flight_;
  std::deque<RateMsg> rate_msgs_;

  // Receiver.
  rtt_estimator_t rtt_{};
  zelt_rate_stats_t stats_{};
  zelt_rate_module_set_t set_{};
  zelt_rate_module_t *net_ = nullptr;
  brtt_validation_t brtt_{};
  zelt_rate_params_t params_{};
  uint64_t current_rate_ = 0;
  uint64_t received_ = 0;
  uint64_t missing_ = 0;
  uint64_t next_expected_ = 0;
  uint64_t peer_sent_ = 0;
  uint32_t brtt_resets_ = 0;
  // Bookkeeping of the rate statistics.
  uint64_t last_peer_sent_ = 0;
  uint64_t received_at_window_ = 0;
  uint64_t received_at_update_ = 0;
  uint64_t missing_at_window_ = 0;
  double send_acc_us_ = 0;
  double window_acc_us_ = 0;
  double last_update_us_ = 0;

  std::vector<Bin> bins_;
  std::vector<UpdateTrace> trace_;
};

}  // namespace zrctest
