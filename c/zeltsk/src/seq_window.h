// The gate through which a 32-bit sequence number a peer sends (of a
// retransmission request, of a control message) must pass before anything it
// carries is applied. Without packet protection anyone who knows the two UDP
// ports can send such a number, so a number is taken only as far ahead of the
// last one taken as the peer could have counted since: a peer numbers its
// packets one by one, at most so many a millisecond, so the gate grants a
// credit of numbers that grows with the time since the last number taken, up
// to a cap, and each number taken spends what it skips. What the peer left
// unspent is not saved up: past a number taken the gate keeps at most a
// small slack (for packets that overtook one another on the way), so a peer
// that sends one number a second leaves the gate a second's worth of room,
// not a minute's. A number behind the last one taken is old (a reordered or
// repeated packet) and is ignored; the last one itself may come again.
//
// A real peer's numbers stay within the credit: lost packets make it skip
// ahead, never faster than it counts. A forged number must land in the few
// numbers the credit allows right after the last one taken, which a blind
// sender cannot know, and even one that knows (it sees the peer's packets)
// can walk the number ahead no faster than the peer itself may count.
//
// One forged number that does land ahead makes the peer's own numbers look
// old until the peer counts past it. The gate notices: the peer's numbers keep
// coming, in order, between the number taken before the forged one and the
// forged one, which reordering on the way never does for long. Once
// SEQ_RUN_LEN of them in a row have come over at least SEQ_RUN_MS, the last
// one taken was not the peer's, and the next of the run is taken: a forged
// number holds the peer up for a few of its packets, not until it has
// counted past it. A run starts only there: a forger's numbers from further
// behind never make one, however many come in order. The run then goes on: each
// later number of it is taken at once, and a number taken ahead of it ends
// it only when it lies within the slack of the run's newest (the peer's own
// next, or a packet that overtook it); one further ahead, as a forger that
// keeps landing numbers would send, leaves it be, so that no stream of forged
// numbers holds the peer's own back for more than SEQ_RUN_MS.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zsk {

// A run of numbers behind the last one taken that makes the gate take the
// next of them: so many in a row, over at least so many ms.
constexpr uint32_t SEQ_RUN_LEN = 3;
constexpr uint64_t SEQ_RUN_MS = 200;
// The credit is kept in thousandths of a number: a pace of per_ms numbers a
// millisecond grows it by per_ms every microsecond, so the part of a number
// grown since the last one taken carries over to the next take. Counted in
// whole milliseconds, a peer that sends more often than once a millisecond
// would lose the fraction at every take and see its numbers refused.
constexpr uint64_t SEQ_CREDIT_UNIT = 1000;

// The state of one gate.
struct seq_gate_t {
  // last is the last number taken; prev the one taken ahead before it (or
  // last itself, when last came from behind or started the gate).
  uint32_t last;
  uint32_t prev;
  // at_us is when credit was reckoned (the caller's clock, us).
  uint64_t at_us;
  // credit is how many numbers past last the peer may have counted by at_us,
  // in SEQ_CREDIT_UNIT parts of a number.
  uint64_t credit;
  // run_len numbers behind last came in a row, each newer than the one
  // before, the first at run_us, the newest run_last (0: no run).
  uint32_t run_len;
  uint32_t run_last;
  uint64_t run_us;
};

// What the gate makes of a number.
enum class seq_verdict_t {
  // take: the last number again, or one ahead within the credit.
  kTake,
  // behind: older than the last number taken.
  kBehind,
  // ahead: further ahead than the peer could have counted.
  kAhead,
};

// How fast a peer may count: per_ms numbers a millisecond; at most slack
// numbers of credit outlive a number taken; the credit never exceeds cap.
struct seq_pace_t {
  uint64_t per_ms;
  uint64_t slack;
  uint64_t cap;
};

// A gate whose last number taken is last, at now_us, with credit numbers of
// room ahead to start with (the peer may have counted a few before the first
// one arrives).
inline seq_gate_t seq_gate_make(uint32_t last, uint64_t now_us, uint64_t credit) {
  return seq_gate_t{last, last, now_us, credit * SEQ_CREDIT_UNIT, 0, 0, 0};
}

// The gate's credit at now_us, in SEQ_CREDIT_UNIT parts of a number (a time
// before the last reckoning counts as that time).
inline uint64_t seq_gate_credit(const seq_gate_t *g, uint64_t now_us, seq_pace_t pace) {
  const uint64_t cap = pace.cap * SEQ_CREDIT_UNIT;
  const uint64_t us = now_us > g->at_us ? now_us - g->at_us : 0;
  // Past cap / per_ms microseconds the credit is full whatever it held; below
  // that the product stays within the cap, so nothing overflows.
  const uint64_t grown = pace.per_ms == 0 ? 0 : us > cap / pace.per_ms ? cap : us * pace.per_ms;
  return std::min(cap, g->credit + grown);
}

// True when seq, behind the last number taken, may start a run: it lies
// between the last two numbers taken.
inline bool seq_gate_may_start_run(const seq_gate_t *g, uint32_t seq) {
  const uint32_t off = seq - g->prev;
  return off != 0 && off < static_cast<uint32_t>(g->last - g->prev);
}

// True when seq, behind the last number taken, continues the run of numbers
// behind it: newer than the run's newest, and no further behind than the
// peer may count ahead.
inline bool seq_gate_continues_run(const seq_gate_t *g, uint32_t seq, seq_pace_t pace) {
  const uint32_t newer = seq - g->run_last;
  return g->run_len != 0 && newer != 0 && newer < (uint32_t{1} << 31) &&
         static_cast<uint32_t>(g->last - seq) <= pace.cap;
}

// What the gate makes of seq at now_us. Nothing changes.
inline seq_verdict_t seq_gate_check(const seq_gate_t *g, uint32_t seq, uint64_t now_us,
                                    seq_pace_t pace) {
  const uint32_t d = seq - g->last;
  if (d >= (uint32_t{1} << 31)) {
    const bool run_done = seq_gate_continues_run(g, seq, pace) && g->run_len + 1 >= SEQ_RUN_LEN &&
                          now_us >= g->run_us + SEQ_RUN_MS * 1000;
    return run_done ? seq_verdict_t::kTake : seq_verdict_t::kBehind;
  }
  return uint64_t{d} * SEQ_CREDIT_UNIT <= seq_gate_credit(g, now_us, pace) ? seq_verdict_t::kTake
                                                                           : seq_verdict_t::kAhead;
}

// seq_gate_check for a number that came in a packet which opened under the
// connection's key (sealed: true): only the peer sealed it (or one who read
// the key off the handshake, and can forge whatever it likes), so it is never
// further ahead than the peer counts. The credit holds back senders that do
// not have the key, and under protection none of their packets opens; the
// peer's own numbers can run ahead of it on the way, when a queue on the path
// holds them back and lets them go at once, and must not be refused then.
inline seq_verdict_t seq_gate_check_opened(const seq_gate_t *g, uint32_t seq, uint64_t now_us,
                                           seq_pace_t pace, bool sealed) {
  const seq_verdict_t v = seq_gate_check(g, seq, now_us, pace);
  return sealed && v == seq_verdict_t::kAhead ? seq_verdict_t::kTake : v;
}

// Takes seq, which seq_gate_check let through at now_us: it becomes the last
// number, the numbers it skipped are spent (a number taken from behind skips
// none), and of what is left no more than the slack is kept. A number that
// may have waited waited_us in the receiver's queue before now_us (its
// receive thread was behind) keeps what the peer could count in that time
// besides: the numbers behind it in the queue were counted meanwhile and
// come with the same time, and a backlog read at once is no faster a peer.
// A number taken from behind continues the run; one taken ahead ends it when
// it lies within the slack of the run's newest.
inline void seq_gate_take(seq_gate_t *g, uint32_t seq, uint64_t now_us, seq_pace_t pace,
                          uint64_t waited_us = 0) {
  const uint64_t credit = seq_gate_credit(g, now_us, pace);
  const uint32_t d = seq - g->last;
  const bool ahead = d < (uint32_t{1} << 31);
  const uint64_t spent = ahead ? uint64_t{d} * SEQ_CREDIT_UNIT : 0;
  const uint64_t cap = pace.cap * SEQ_CREDIT_UNIT;
  const uint64_t queued = pace.per_ms == 0                ? 0
                          : waited_us > cap / pace.per_ms ? cap
                                                          : waited_us * pace.per_ms;
  const uint64_t kept = std::min(cap, pace.slack * SEQ_CREDIT_UNIT + queued);
  g->credit = spent < credit ? std::min(credit - spent, kept) : 0;
  g->at_us = std::max(g->at_us, now_us);
  g->prev = ahead ? g->last : seq;
  g->last = seq;
  if (!ahead) {
    g->run_len++;
    g->run_last = seq;
  } else if (static_cast<uint32_t>(seq - g->run_last) <= pace.slack) {
    g->run_len = 0;
  }
}

// Notes seq, which seq_gate_check found behind the last number taken at
// now_us and which the caller did not take: it continues the run behind, or
// starts one where one may start.
inline void seq_gate_note_behind(seq_gate_t *g, uint32_t seq, uint64_t now_us, seq_pace_t pace) {
  if (seq_gate_continues_run(g, seq, pace)) {
    g->run_len++;
  } else if (seq_gate_may_start_run(g, seq)) {
    g->run_len = 1;
    g->run_us = now_us;
  } else {
    return;
  }
  g->run_last = seq;
}

}  // namespace zsk
