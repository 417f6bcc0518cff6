/*
 * Simulates a sender, a drop-tail bottleneck and a receiver that runs the real rate modules, as a
 * loop over timed events. Packets that survive the queue and random loss reach the receiver, which
 * updates the RTT estimator and lets due modules compute a rate; the lowest rate travels back and
 * changes the sending speed. Results are collected in time bins, which the query methods read
 * after a run. Internal times are microseconds on the model's clock, while callers give seconds
 * since its start.
 */
#include "path_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace zrctest {

namespace {

// Bins of 10 ms, so 100 per second; queries work on whole bins.
constexpr double kBinUs = 10000;
// The model's clock starts here, as a monotonic clock does long after boot;
// the modules are created with time zero, as the receiver creates them.
constexpr double kOriginUs = 100e6;
// Window of the receive-rate statistics (us).
constexpr double kRecvWindowUs = 25000;

}  // namespace

PathModel::PathModel(const PathConfig &path, const ReceiverConfig &rx)
    : path_(path), rx_cfg_(rx), rng_(path.seed), origin_us_(kOriginUs) {
  // A buffer of 0 means one bandwidth-delay product. Bits per second times milliseconds over 8000
  // gives bytes: 100 Mbit/s and 100 ms make 1250000.
  if (path_.buffer_bytes == 0) path_.buffer_bytes = path_.capacity_bps * path_.rtt_ms / 8000;
  now_us_ = origin_us_;
  const uint32_t init_rtt =
      rx.initial_rtt_ms != 0 ? rx.initial_rtt_ms : static_cast<uint32_t>(path.rtt_ms);
  rtt_init(&rtt_, RTT_KIND_NET, init_rtt, "m:");
  rtt_.predictor = rx.predictor;
  params_.policy = rx.policy;
  params_.priority = 2;
  params_.target = rx.target;
  params_.initial = rx.target;
  params_.tq_mode = rx.tq_mode;
  const ox_timeval_t zero{0, 0};
  net_ = zelt_create_rate_module("m:", RC_TYPE_NET, rx.alg, rx.policy != 0, &rtt_, &stats_, nullptr,
                                 &params_, &zero);
  EXPECT_NE(net_, nullptr);
  if (net_ == nullptr) return;
  EXPECT_EQ(zelt_add_rate_module(&set_, net_), 0);
  const ox_timeval_t start = Tv(now_us_);
  zelt_rate_module_init_at(net_, &start);
  if (rx.brtt_autocorrect) {
    EXPECT_EQ(brtt_validation_init(&brtt_, 0, init_rtt, 0), 0);
  }
  // With policy 0 the module is created switched off, and the sender simply runs at the target.
  current_rate_ = rx.policy != 0 ? net_->rate : rx.target;
  send_rate_ = static_cast<double>(current_rate_);
  next_send_us_ = now_us_;
  link_free_us_ = now_us_;
}

PathModel::~PathModel() {
  zelt_cleanup_all_rate_modules(&set_);
  brtt_validation_fini(&brtt_);
}

// Fractions of a microsecond are cut off.
ox_timeval_t PathModel::Tv(double t_us) {
  const auto us = static_cast<int64_t>(t_us);
  return ox_timeval_t{us / 1000000, us % 1000000};
}

// Grows the vector on demand: 25 ms after the start falls into bin 2. The reference is good only
// until the next call, which may reallocate.
PathModel::Bin &PathModel::BinAt(double t_us) {
  const auto i = static_cast<size_t>((t_us - origin_us_) / kBinUs);
  if (i >= bins_.size()) bins_.resize(i + 1);
  return bins_[i];
}

// The argument is an absolute model time, not a duration, so successive calls continue the same
// run. Events exactly at the end are left for the next call.
void PathModel::RunUntil(double until_s) {
  const double end_us = origin_us_ + until_s * 1e6;
  while (true) {
    double t = end_us;
    int which = -1;
    // The comparisons are strict, so at equal times a send goes before an arrival and an arrival
    // before a rate message. A rate of 0 schedules no sends, which also keeps the division below
    // from seeing zero.
    if (send_rate_ > 0 && next_send_us_ < t) {
      t = next_send_us_;
      which = 0;
    }
    if (!in_flight_.empty() && in_flight_.front().arrive_us < t) {
      t = in_flight_.front().arrive_us;
      which = 1;
    }
    if (!rate_msgs_.empty() && rate_msgs_.front().arrive_us < t) {
      t = rate_msgs_.front().arrive_us;
      which = 2;
    }
    if (which < 0) break;
    now_us_ = t;
    if (which == 0) {
      Send(t);
      // Gap for one packet at the current rate: 1250 bytes at 10 Mbit/s take 1000 us.
      next_send_us_ += path_.packet_bytes * 8e6 / send_rate_;
    } else if (which == 1) {
      const InFlight p = in_flight_.front();
      in_flight_.pop_front();
      Receive(p);
    } else {
      const double was = send_rate_;
      send_rate_ = static_cast<double>(rate_msgs_.front().rate);
      rate_msgs_.pop_front();
      // A sender that had stopped (rate 0) starts again at once.
      if (was <= 0 || next_send_us_ < t) next_send_us_ = t;
    }
  }
  // Moves the clock on even when no event was left, so a module added between runs gets the right
  // start time.
  now_us_ = end_us;
}

void PathModel::AddModule(zelt_rate_module_t *m) {
  // A failed assertion returns from this function, so the module is then not initialised.
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(zelt_add_rate_module(&set_, m), 0);
  const ox_timeval_t now = Tv(now_us_);
  zelt_rate_module_init_at(m, &now);
}

void PathModel::Send(double t_us) {
  // The number is used up even if the packet is dropped below; the receiver detects loss from
  // these gaps.
  const uint64_t seq = next_seq_++;
  const double bits = path_.packet_bytes * 8.0;
  // The queue is not stored as packets but as the time until the link is free; capacity turns that
  // time into bytes.
  const double backlog_us = std::max(0.0, link_free_us_ - t_us);
  const double queued_bytes = backlog_us * path_.capacity_bps / 8e6;
  Bin &bin = BinAt(t_us);
  if (queued_bytes + path_.packet_bytes > path_.buffer_bytes) {
    bin.tail_drops++;
    return;
  }
  bin.enqueued++;
  bin.queue_ms_sum += backlog_us / 1000;
  bin.queue_ms_max = std::max(bin.queue_ms_max, backlog_us / 1000);
  link_free_us_ = std::max(link_free_us_, t_us) + bits * 1e6 / path_.capacity_bps;
  // Applied after the link time was booked, so a randomly lost packet still takes up capacity.
  // Without loss the generator is not advanced.
  if (path_.loss > 0 && uniform_(rng_) < path_.loss) return;
  // Half the round trip in microseconds: 100 ms adds 50000. RunUntil looks only at the front, so
  // it relies on packets being appended in order of arrival.
  in_flight_.push_back(InFlight{link_free_us_ + path_.rtt_ms * 500, t_us, seq});
}

void PathModel::Receive(const InFlight &p) {
  BinAt(p.arrive_us).delivered_bits += path_.packet_bytes * 8.0;
  if (on_receive) on_receive(static_cast<uint64_t>(p.arrive_us / 1000), path_.packet_bytes);
  received_++;
  // Expecting 5 and receiving 8 counts three missing and expects 9 next.
  if (p.seq >= next_expected_) {
    missing_ += p.seq - next_expected_;
    next_expected_ = p.seq + 1;
  }
  // The number of packets sent, as far as the receiver can tell; losses after the latest arrival
  // are not visible yet.
  peer_sent_ = std::max(peer_sent_, p.seq + 1);
  // The round trip as the echoed millisecond tick measures it: the return
  // half of the path plus the datagram's time from sender to receiver.
  const double now_ms = p.arrive_us / 1000;
  const double rtt_ms = (p.arrive_us - p.send_us) / 1000 + path_.rtt_ms / 2;
  // Subtracts whole ticks, so the sample depends on the phase: a 50.5 ms trip reads 51 when it
  // ends at 100.2 and 50 when it ends at 100.8.
  const auto sample = static_cast<uint32_t>(std::floor(now_ms) - std::floor(now_ms - rtt_ms));
  rtt_update(&rtt_, sample);
  RateControl(p.arrive_us);
}

void PathModel::ComputeStats(double now_us) {
  // While t_last_update is still zero, dt spans the 100 s before the model's start, so the first
  // rates come out very low.
  const double dt = now_us - (static_cast<double>(net_->t_last_update.tv_sec) * 1e6 +
                              static_cast<double>(net_->t_last_update.tv_usec));
  const double w = path_.packet_bytes;
  const auto cap = [&](double r) {
    return static_cast<uint64_t>(std::min(r, static_cast<double>(params_.target)));
  };
  // Keeps adding up while no new packets are seen, so the next send rate is spread over the full
  // time since the last one.
  send_acc_us_ += dt;
  if (peer_sent_ > last_peer_sent_ && send_acc_us_ > 0) {
    stats_.send_rate =
        static_cast<uint64_t>((peer_sent_ - last_peer_sent_) * w * 8e6 / send_acc_us_);
    stats_.max_send_rate = std::max(stats_.max_send_rate, stats_.send_rate);
    last_peer_sent_ = peer_sent_;
    send_acc_us_ = 0;
  }
  if (dt > 0) {
    stats_.recv_rate_cur = cap((received_ - received_at_update_) * w * 8e6 / dt);
    stats_.max_recv_rate_cur = std::max(stats_.max_recv_rate_cur, stats_.recv_rate_cur);
  }
  received_at_update_ = received_;
  window_acc_us_ += dt;
  uint64_t smoothing_input = stats_.recv_rate;
  // Closes at the first update past 25 ms; with updates every 10 ms that is after 30 ms. In
  // between, the previous recv_rate stands and is fed into the average again.
  if (window_acc_us_ > kRecvWindowUs) {
    stats_.recv_rate = cap((received_ - received_at_window_) * w * 8e6 / window_acc_us_);
    stats_.max_recv_rate = std::max(stats_.max_recv_rate, stats_.recv_rate);
    const double lost = (missing_ - missing_at_window_) * w;
    stats_.loss_rate = cap(lost * 8e6 / window_acc_us_);
    stats_.max_loss_rate = std::max(stats_.max_loss_rate, stats_.loss_rate);
    const double got = (received_ - received_at_window_) * w;
    // One packet lost and 99 received give 1 percent; an empty window gives 0 instead of dividing
    // by zero.
    stats_.loss_pct = got + lost > 0 ? static_cast<float>(100 * lost / (got + lost)) : 0;
    stats_.max_loss_pct = std::max(stats_.max_loss_pct, stats_.loss_pct);
    received_at_window_ = received_;
    missing_at_window_ = missing_;
    window_acc_us_ = 0;
    smoothing_input = stats_.recv_rate;
  }
  // Each update moves the average by a hundredth: from 50M with an input of 100M to 50.5M.
  stats_.recv_rate_avg = (stats_.recv_rate_avg * 99 + smoothing_input) / 100;
  if (rtt_.rtt_p_used == 1) rtt_loss_adjust(&rtt_, &stats_, static_cast<uint64_t>(dt));
  // Falls back to the granted rate when nothing was received since the last update.
  rtt_weight_calc(&rtt_, stats_.recv_rate_cur != 0 ? stats_.recv_rate_cur : current_rate_,
                  static_cast<int>(path_.packet_bytes));
}

void PathModel::RateControl(double now_us) {
  if (params_.policy == RC_POLICY_FIXED) return;
  const ox_timeval_t now = Tv(now_us);
  bool have = false;
  uint64_t lowest = 0;
  for (int i = 0; i < set_.count; ++i) {
    zelt_rate_module_t *m = set_.modules[i];
    if (zelt_rate_module_check_update(m, &now)) {
      zelt_rate_module_update_params(m, &params_);
      m->t_update = now;
      // Must come before the module update, whose common step reads recv_rate and laq. It also
      // needs the old t_last_update to measure dt.
      if (m->type == RC_TYPE_NET) ComputeStats(now_us);
      zelt_rate_module_update(m, this);
      m->t_last_update = now;
      if (m == net_) {
        const double backlog = std::max(0.0, link_free_us_ - now_us) / 1000;
        trace_.push_back(UpdateTrace{(now_us - origin_us_) / 1e6, m->rate, m->mode, rtt_.srtt,
                                     rtt_.brtt, rtt_.rtt_p, rtt_.laq, rtt_.bw_est, backlog});
      }
      // Reached only after an update of this module. The time is stamped whatever the outcome, so
      // a check without a reset also waits for the next interval.
      if (rx_cfg_.brtt_autocorrect && zelt_rate_module_check_brtt_reset(m, &now)) {
        brtt_resets_ += zelt_rate_module_validate_brtt(m, &brtt_) == 1;
        m->t_last_brtt = now;
      }
    }
    // Modules that were not due still count with their last rate; disabled ones do not.
    if (m->on && (!have || m->rate < lowest)) {
      lowest = m->rate;
      have = true;
    }
  }
  // Only a change is sent. current_rate_ switches at once, while the sender follows half a round
  // trip later.
  if (have && lowest != current_rate_) {
    current_rate_ = lowest;
    rate_msgs_.push_back(RateMsg{now_us + path_.rtt_ms * 500, lowest});
  }
}

// Returns bits per second over a half-open range: 20 to 30 s reads bins 2000 to 2999. Bins that
// were never created add nothing, and to_s must be greater than from_s.
double PathModel::Goodput(double from_s, double to_s) const {
  double bits = 0;
  const auto a = static_cast<size_t>(from_s * 1e6 / kBinUs);
  const auto b = static_cast<size_t>(to_s * 1e6 / kBinUs);
  for (size_t i = a; i < b && i < bins_.size(); ++i) bits += bins_[i].delivered_bits;
  return bits / (to_s - from_s);
}

// The worst wait met by a packet that was accepted; dropped packets leave no delay sample.
double PathModel::MaxQueueMs(double from_s, double to_s) const {
  double m = 0;
  const auto a = static_cast<size_t>(from_s * 1e6 / kBinUs);
  const auto b = static_cast<size_t>(to_s * 1e6 / kBinUs);
  for (size_t i = a; i < b && i < bins_.size(); ++i) m = std::max(m, bins_[i].queue_ms_max);
  return m;
}

// Weighted by packets, not by bins: one packet at 10 ms and three at 20 ms give 17.5. Returns 0 if
// none was queued.
double PathModel::MeanQueueMs(double from_s, double to_s) const {
  double sum = 0;
  uint64_t n = 0;
  const auto a = static_cast<size_t>(from_s * 1e6 / kBinUs);
  const auto b = static_cast<size_t>(to_s * 1e6 / kBinUs);
  for (size_t i = a; i < b && i < bins_.size(); ++i) {
    sum += bins_[i].queue_ms_sum;
    n += bins_[i].enqueued;
  }
  return n != 0 ? sum / n : 0;
}

// Counts packets refused by a full buffer; random loss is not included.
uint64_t PathModel::TailDrops(double from_s, double to_s) const {
  uint64_t n = 0;
  const auto a = static_cast<size_t>(from_s * 1e6 / kBinUs);
  const auto b = static_cast<size_t>(to_s * 1e6 / kBinUs);
  for (size_t i = a; i < b && i < bins_.size(); ++i) n += bins_[i].tail_drops;
  return n;
}

}  // namespace zrctest
