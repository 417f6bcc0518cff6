/*
 * Checks the session log's text helpers and its complete lines against texts written out by hand.
 * A Fixture holds one connected set of figures; a golden row gets a fresh one, alters a few
 * fields, runs the logging code and compares the captured lines in order, by level and exact text.
 * Further tests cover the count of good blocks, the escaping of peer texts and the cutting of the
 * periodic texts. Many rows share the fixture and the summary builders, so changing one figure
 * there changes the expected text of several rows.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "oxplatform/oxerrno.h"
#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

// Serves both as the largest rate to scale and as the done_limit that means the peer's end is
// unknown, which the sender's periodic line prints as "-".
constexpr uint64_t kMaxU64 = UINT64_MAX;
constexpr const char *kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Joins value and unit with the format the log lines use, so a row checks the division and the
// rounding together.
std::string RateText(uint64_t bps) {
  const zsk_rate_text_t t = zsk_rate_text(bps);
  char buf[64];
  snprintf(buf, sizeof buf, "%0.2f%sbps", t.value, t.unit);
  return buf;
}

// The rows sit on the unit boundaries. The unit is chosen before rounding: 999999999999 is below
// 10^12, so it is divided by 10^9 and prints as 1000.00gbps, not 1.00tbps. The largest 64-bit
// value still fits the top unit, as 18.45ebps.
TEST(SessLog, RateText) {
  const struct {
    uint64_t bps;
    const char *text;
  } rows[] = {
      {0, "0.00bps"},
      {999, "999.00bps"},
      {1000, "1.00kbps"},
      {1500000, "1.50mbps"},
      {5000000000, "5.00gbps"},
      {999999999999, "1000.00gbps"},
      {1000000000000, "1.00tbps"},
      {1000000000000000, "1.00pbps"},
      {1000000000000000000, "1.00ebps"},
      {kMaxU64, "18.45ebps"},
  };
  for (const auto &r : rows) EXPECT_EQ(RateText(r.bps), r.text) << r.bps;
}

// Priority decides the name for code 1: priority 1 gives "high", while 0 and 2 give "fair". Codes
// 3 and 5 still get a usable name but log one "Unknown policy" line; code 9 logs that line and the
// "Unknown transfer policy" line as well.
TEST(SessLog, PolicyTexts) {
  const struct {
    uint8_t policy;
    uint32_t priority;
    const char *text;
    int unknown_policy_lines;
    int unknown_code_lines;
  } rows[] = {
      {0, 1, "fixed", 0, 0}, {1, 1, "high", 0, 0}, {1, 2, "fair", 0, 0}, {1, 0, "fair", 0, 0},
      {2, 1, "low", 0, 0},   {3, 2, "high", 1, 0}, {5, 1, "low", 1, 0},  {9, 1, "unknown", 1, 1},
  };
  for (const auto &r : rows) {
    // Packs both inputs into one number for the failure message: policy 3 with priority 2 shows as
    // 32.
    SCOPED_TRACE(r.policy * 10 + r.priority);
    // The capture is made anew for each row and before the call, so the counts cover this row's
    // lines alone.
    ztest::LogLines log;
    EXPECT_STREQ(zsk_policy_text(r.policy, r.priority), r.text);
    EXPECT_EQ(log.Count("Unknown policy ", 1), r.unknown_policy_lines);
    EXPECT_EQ(log.Count("Unknown transfer policy 9", 1), r.unknown_code_lines);
  }
  // The name checks take the last known code and the first one past it. Roles are signed, so -1
  // must also end in "unknown" and not index below the table of names.
  EXPECT_STREQ(zsk_alg_name(4), "laq");
  EXPECT_STREQ(zsk_alg_name(5), "unknown");
  EXPECT_STREQ(zsk_role_name(3), "end");
  EXPECT_STREQ(zsk_role_name(-1), "unknown");
  EXPECT_STREQ(zsk_cipher_name(0xA256), "aes-256");
  EXPECT_STREQ(zsk_cipher_name(1), "unknown");
}

// The figures shared by the golden lines.
struct Fixture {
  zsk_rate_params_t rx_params{};
  zsk_rate_params_t tx_params{};
  zsk_sess_log_in_t sess{};
  zsk_tx_stats_t tx{};
  zsk_rx_stats_t rx{};
  zsk_tx_log_in_t tx_in{};
  zsk_rx_log_in_t rx_in{};
  zsk_close_stats_t local{};
  zsk_close_stats_t peer{};
  zsk_final_log_in_t fin{};

  // The input records point at this object's own members, so a copied Fixture would still refer to
  // the one it was copied from. Construct a new one instead, and change the members through it, as
  // the golden rows do.
  Fixture() {
    rx_params.target = 5000000000;
    // Code 1 with priority 2 reads "fair". The sender's policy stays 0 and reads "fixed", which
    // gives policy=fair/fixed in the parameter line.
    rx_params.policy = 1;
    rx_params.priority = 2;
    rx_params.net_alg = 4;
    tx_params.target = 1000000;
    tx_params.min = 500;
    tx_params.tcp_fair = 1;
    tx_params.net_alg = 1;

    sess.prefix = "7:";
    sess.uuid = kUuid;
    sess.role = 1;
    sess.local = "192.0.2.1:4001";
    sess.peer = "198.51.100.7:5002";
    sess.os = "Linux 6.1.0";
    sess.peer_os = "Linux 5.10";
    sess.peer_ver = "1.1.1.";
    // Entry 2, the bandwidth-measurement version, stays zero and must still print, as
    // proto_bwmeas=0.
    sess.proto[0] = 0x200BF;
    sess.proto[1] = 0x40000;
    sess.proto[3] = 0x40000;
    sess.rx = &rx_params;
    sess.tx = &tx_params;
    sess.cipher = 0xA128;
    // The datagram sizes add the headers and the protection trailer to the block size: 1452 + 28 +
    // 24 = 1504 and 1440 + 28 + 24 = 1492. A row that turns protected_ off expects 1480/1468.
    sess.in_block_sz = 1452;
    sess.out_block_sz = 1440;
    sess.overhead = 28;
    sess.protected_ = true;
    sess.rtt_auto = true;
    sess.vl_local[0] = {1, 50000000};
    // A link that is not in use has a capacity here all the same, so the line must look at the
    // enabled flag: this 9, and the 7 below, both have to print as 0.
    sess.vl_local[1] = {0, 9};
    sess.vl_remote[0] = {0, 7};
    sess.vl_remote[1] = {1, 100};
    sess.vl_sess_id = 3;

    // The total is the sum of the three kinds, 900 + 80 + 20 = 1000, and at 1400 bytes a block the
    // byte counts agree with it: 1260000 original and 1400000 in all.
    tx.blk_tot = 1000;
    tx.blk_org = 900;
    tx.blk_rex = 80;
    tx.blk_dup = 20;
    tx.byt_org = 1260000;
    tx.byt_tot = 1400000;
    // done_tick stays 0, so the elapsed time runs to the current tick: 12500 - 10000 = 2500 ms in
    // the periodic line and 13000 - 10000 = 3000 ms in the final summary.
    tx.start_tick = 10000;
    tx.rex_taken = 70;
    tx.rex_rqs = 5;
    tx.peer_byt_rcvd = 1300000;
    tx.peer_byt_read = 1150000;
    tx.peer_dur_ms = 2900;

    tx_in.stats = &tx;
    tx_in.params = &tx_params;
    tx_in.rate = 800000;
    tx_in.acked = 890;
    tx_in.ack_hi = 895;
    tx_in.done_limit = kMaxU64;
    tx_in.ctl_bs = 2;
    tx_in.rex_nodes = 3;
    // The line shows the queueing part of the transit, current less minimum, 7 - 2 = 5, and the
    // skew times 10,000, so 0.5 prints as 5000.
    tx_in.rott_cur = 7;
    tx_in.rott_min = 2;
    tx_in.rott_skew = 0.5f;
    tx_in.rott_n = 11;
    tx_in.now_tick = 12500;

    rx.blk_tot = 1000;
    // Good blocks are the total less the dropped ones, with the duplicates of the last block added
    // back: 1000 - 30 + 5 = 975.
    rx.blk_drp = 30;
    rx.byt_tot = 1300000;
    rx.byt_use = 1250000;
    rx.blk_org = 900;
    rx.blk_rex = 80;
    rx.rex_rqs = 9;
    rx.sink_rcvd = 1250000;
    rx.sink_read = 1200000;
    rx.start_tick = 10000;
    // With an end recorded the receiver's time stops there: 12000 - 10000 = 2000 ms, although both
    // current ticks are later.
    rx.done_tick = 12000;
    rx.blk_ooo = 3;
    rx.rex_add_fail = 1;
    rx.rex_released = 6;
    rx.rex_requested = 80;
    rx.blk_missing = 85;
    rx.blk_dup = 20;
    rx.blk_dup_last = 5;
    // These extremes and the base-RTT reset count belong to one interval. Building the receiver's
    // text sets them to zero, so a second text from the same fixture shows 0 for them.
    rx.rex_rtt_min = 40;
    rx.rex_rtt_max = 90;
    rx.net_rtt_min = 39;
    rx.net_rtt_max = 70;
    rx.ooo_rtt_min = 41;
    rx.ooo_rtt_max = 60;
    rx.brtt_resets = 1;

    rx_in.stats = &rx;
    rx_in.params = &rx_params;
    rx_in.current_rate = 60000000;
    rx_in.peer_sent = 1000;
    rx_in.delivered_head = 860;
    rx_in.next_scan = 870;
    rx_in.rex_srtt_ms = 55;
    rx_in.rex_rto_ms = 120;
    rx_in.ooo_srtt_ms = 45;
    rx_in.ooo_rto_ms = 130;
    rx_in.net_brtt_ms = 38;
    rx_in.net_srtt_ms = 50;
    rx_in.net_mode = -1;
    rx_in.ctl_bs = 2;
    rx_in.rex_in_use = 4;
    rx_in.dgram_drops = 2;
    rx_in.has_net = true;
    rx_in.net_rate = 60000000;
    rx_in.has_vl_remote = true;
    rx_in.vl_remote_rate = 80000000;
    rx_in.vl_local_rate = 1;  // not on: the target shows instead
    rx_in.now_tick = 12500;

    // The sender's "effective" figure divides the original blocks by this count, taken when the
    // close started, and not by the current total: 900 / 990 = 90.91%, where 1000 would give
    // 90.00%.
    local.tx_blk_tot = 990;
    peer.rtt = 110;
    peer.rex_rtt = 140;
    peer.tx_blk_tot = 1000;
    peer.tx_blk_rex = 80;
    peer.tx_byt_tot = 1400000;
    peer.tx_byt_org = 1260000;
    peer.tx_rex_rqs = 8;
    peer.rx_rex_rqs = 4;
    peer.ctl_sent = 20;
    peer.ctl_rcvd = 25;

    fin.prefix = "7:";
    fin.uuid = kUuid;
    fin.tx = &tx;
    fin.rx = &rx;
    fin.local = &local;
    fin.peer = &peer;
    fin.ctl_sent = 25;
    fin.ctl_rcvd = 18;
    fin.net_rto_ms = 120;
    fin.rex_rto_ms = 150;
    fin.ooo_rto_ms = 160;
    fin.now_tick = 13000;
  }
};

// Two string literals or char pointers cannot be joined with +, so this turns the first pair into
// a std::string to which the rest can be appended.
std::string Str(const std::string &a, const std::string &b) {
  return a + b;
}

// Each group pairs what one end sent with what the other received; lost is the difference, as a
// percentage of sent. For rex, 9 sent and 8 received gives 1 / 9 = 11.11%. The groups are the same
// in both summaries.
const std::string kLossGroups =
    "(peer ctl: sent 20 rcvd 18 lost 2 lost 10.00%) "
    "(local ctl: sent 25 rcvd 25 lost 0 lost 0.00%) "
    "(peer rex: sent 9 rcvd 8 lost 1 lost 11.11%) ";

// The receiver summary of the fixture; first is the stretch from solicited_rex
// to effective_rate, which the rows vary.
std::string RxSummary(const std::string &first, const std::string &good_blks,
                      const std::string &tx_time) {
  // The delays are this side's three time-outs. In the loss group that follows kLossGroups more
  // arrived than was sent, 4 against 5, so the loss must print as a signed -1 and -25.00% and not
  // wrap around.
  return Str("7:ZELT Session Statistics [Receiver] id=", kUuid) +
         " delay=120ms rex_delay=150ms ooo_delay=160ms " + first + " (detail: good_blks " +
         good_blks + " bl_total 1000 bl_orig 900 bl_rex 80 dup_blks 20 dup_last_blks 5) " +
         kLossGroups +
         "(local rex: sent 4 rcvd 5 lost -1 lost -25.00%) "
         "(progress: tx_bytes 1260000 file_bytes 1200000 tx_time " +
         tx_time + ") rex_xmit_blks 80 xmit_total 1000 rex_xmit_pct 8.00%";
}

// The sender summary of the fixture, likewise.
std::string TxSummary(const std::string &first, const std::string &bl_total) {
  // The delays here are the peer's RTT figures, 110 and 140, not this side's time-outs. tx_time is
  // the duration the peer reported, 2900, and differs from the 3000 ms in the data_xfer_dur line.
  return Str("7:ZELT Session Statistics [Sender] id=", kUuid) + " delay=110ms rex_delay=140ms " +
         first + " (detail: bl_total " + bl_total + " bl_orig 900 bl_rex 80 dup_last_blks 20) " +
         kLossGroups +
         "(local rex: rex: sent 4 rcvd 5 lost -1 lost -25.00%) "
         "(progress: tx_bytes 1260000 file_bytes 1150000 tx_time 2900)";
}

// The receiver's periodic line of the fixture.
const std::string kRxPeriodic =
    "7:Receiver bl t/o/r/d/ts=1000/900/80/30/1000 rex_rtt l/h/s/o=40/90/55/120 "
    "ooo_rtt l/h/s/o=41/60/45/130 rate_rtt b/l/h/s/r/f=38/39/70/50/1/-1 ctl bs=2 "
    "rex n/s/q/v/a/r=4/80/9/6/1/0 bl l/d/o/r/a/dl/df=85/20/3/0/0/5/2 "
    "rate t/m/c/n/vl/vr/r=5.00gbps/0.00bps/60.00mbps/60.00mbps/5.00gbps/80.00mbps "
    "prog t/f/e/lo/hi=1250000/1200000/2000/860/870";

TEST(SessLog, GoldenLines) {
  using Lines = std::vector<ztest::LogLine>;
  struct Row {
    const char *name;
    std::function<void(Fixture &)> run;
    Lines want;
  };
  const Row rows[] = {
      {"start",
       [](Fixture &f) { zelt_sess_log(&f.sess, "Start"); },
       {{3, Str("7:ZELT Start uuid=", kUuid) +
                " role=server status= local=192.0.2.1:4001 peer=198.51.100.7:5002 "
                "os=\"Linux 6.1.0\" ver=1.1.1. peeros=\"Linux 5.10\" peerver=1.1.1. "
                "proto_sess=200bf proto_udp=40000 proto_bwmeas=0 proto_data=40000"},
        {3,
         "7:ZELT Param(rx/tx) target=5.00gbps/1.00mbps min=0.00bps/500.00bps policy=fair/fixed "
         "cipher=aes-128 dgram_sz=1504/1492 tcp_mode=no/yes rtt_auto=yes cookie=\"-\" "
         "vl_local=50000000/0 vlink_remote=0/100 vl_sess_id=3 proxy_ip=- rc_alg=laq/delay"}}},
      {"start with an error recorded and texts missing",
       [](Fixture &f) {
         // A recorded code adds errcode and errstr to the session line, which leaves them out when
         // the code is 0. Missing texts print as "-", also for the null status.
         f.sess.err_code = 27;
         f.sess.role = 7;
         f.sess.uuid = nullptr;
         f.sess.peer_os = nullptr;
         f.sess.peer_ver = nullptr;
         f.sess.protected_ = false;
         f.sess.rtt_auto = false;
         f.sess.cookie = "c1";
         f.sess.proxy_ip = "203.0.113.9";
         f.sess.cipher = 0;
         zelt_sess_log(&f.sess, nullptr);
       },
       {{3,
         "7:ZELT - uuid=- role=unknown status= errcode=27 errstr=\"Other Session error\" "
         "local=192.0.2.1:4001 peer=198.51.100.7:5002 os=\"Linux 6.1.0\" ver=1.1.1. "
         "peeros=\"-\" peerver=- proto_sess=200bf proto_udp=40000 proto_bwmeas=0 "
         "proto_data=40000"},
        {3,
         "7:ZELT Param(rx/tx) target=5.00gbps/1.00mbps min=0.00bps/500.00bps policy=fair/fixed "
         "cipher=none dgram_sz=1480/1468 tcp_mode=no/yes rtt_auto=no cookie=\"c1\" "
         "vl_local=50000000/0 vlink_remote=0/100 vl_sess_id=3 proxy_ip=203.0.113.9 "
         "rc_alg=laq/delay"}}},
      {"debug summary",
       [](Fixture &f) {
         // The debug line prints its rates with three decimals, 5.000gbps, where the parameter
         // line uses two.
         f.sess.user = "ann";
         f.sess.bwmeas = 2;
         f.sess.probe_size = 1400;
         f.sess.probe_rate = 100;
         zelt_sess_dbg_log(&f.sess);
       },
       {{4, Str("7:ZELT Session uuid=", kUuid) +
                " user=ann local=192.0.2.1:4001 peer=198.51.100.7:5002 policy=fair/fixed "
                "target=5.000gbps/1.000mbps min=0.000bps/500.000bps bwmeasop=2 bwprobesz=1400 "
                "bwproberate=100kbps os=Linux 6.1.0 ver=1.1.1. peeros=Linux 5.10 peerver=1.1.1. "
                "proto_sess=200bf proto_udp=40000 proto_bwmeas=0 proto_data=40000"}}},
      {"debug summary without user text or peer texts",
       [](Fixture &f) {
         // A null user prints as "(null)" here, while the null peer texts print as "-".
         f.sess.peer_os = nullptr;
         f.sess.peer_ver = nullptr;
         zelt_sess_dbg_log(&f.sess);
       },
       {{4, Str("7:ZELT Session uuid=", kUuid) +
                " user=(null) local=192.0.2.1:4001 peer=198.51.100.7:5002 policy=fair/fixed "
                "target=5.000gbps/1.000mbps min=0.000bps/500.000bps bwmeasop=0 bwprobesz=0 "
                "bwproberate=0kbps os=Linux 6.1.0 ver=1.1.1. peeros=- peerver=- "
                "proto_sess=200bf proto_udp=40000 proto_bwmeas=0 proto_data=40000"}}},
      {"periodic, peer's end unknown",
       [](Fixture &f) {
         f.tx.rex_rqs = 0x100000005;  // the line shows the low 32 bits
         zsk_log_stats("7:", &f.tx_in, &f.rx_in);
       },
       {{3,
         "7:Sender bl t/o/r/dl=1000/900/80/20 ctl bs=2 rex b/r/n=5/70/3 r_ott q/s/n=5/5000/11 "
         "rate t/m/c=1.00mbps/500.00bps/800.00kbps "
         "prog t/f/e/lo/hi/e=1300000/1150000/2500/890/895/-"},
        {3, kRxPeriodic}}},
      {"periodic, quiet interval after another, peer's end known, fixed policy",
       [](Fixture &f) {
         char text[ZSK_STATS_TEXT_LEN];
         // Builds a text and drops it, just to clear the interval figures. The line logged
         // afterwards shows 0/0 for the extremes, while the smoothed RTTs and time-outs, 55/120
         // among them, stay.
         zelt_rx_stats_to_str(&f.rx_in, text, sizeof text);
         f.tx.rex_rqs = 0x100000005;
         f.tx_in.done_limit = 900;
         // Under the fixed policy the network and link rates give way to the target: all three
         // show 5.00gbps, although the network module holds 60 Mbps and the remote link 80 Mbps.
         f.rx_params.policy = 0;
         zsk_log_stats("7:", &f.tx_in, &f.rx_in);
       },
       {{3,
         "7:Sender bl t/o/r/dl=1000/900/80/20 ctl bs=2 rex b/r/n=5/70/3 r_ott q/s/n=5/5000/11 "
         "rate t/m/c=1.00mbps/500.00bps/800.00kbps "
         "prog t/f/e/lo/hi/e=1300000/1150000/2500/890/895/900"},
        {3,
         "7:Receiver bl t/o/r/d/ts=1000/900/80/30/1000 rex_rtt l/h/s/o=0/0/55/120 "
         "ooo_rtt l/h/s/o=0/0/45/130 rate_rtt b/l/h/s/r/f=38/0/0/50/0/-1 ctl bs=2 "
         "rex n/s/q/v/a/r=4/80/9/6/1/0 bl l/d/o/r/a/dl/df=85/20/3/0/0/5/2 "
         "rate t/m/c/n/vl/vr/r=5.00gbps/0.00bps/60.00mbps/5.00gbps/5.00gbps/5.00gbps "
         "prog t/f/e/lo/hi=1250000/1200000/2000/860/870"}}},
      {"periodic, receiver only",
       [](Fixture &f) { zsk_log_stats("7:", nullptr, &f.rx_in); },
       {{3, kRxPeriodic}}},
      {"receiver summary",
       [](Fixture &f) { zelt_rx_log_final_stats(&f.fin); },
       {{4, "7:rx data_xfer_dur 2000"},
        {3, RxSummary("solicited_rex=8.00% rcvd_rex=8.00% rcvd_dups=2.00% ave_xmit_rate=5.60Mbps "
                      "effective=89.29% effective_rate=5.00Mbps",
                      "975", "2000")}}},
      {"sender summary",
       [](Fixture &f) { zelt_tx_log_final_stats(&f.fin); },
       {{4, "7:tx data_xfer_dur 3000"},
        {3, TxSummary("solicited_rex=8.00% unsolicited_rex=2.00% ave_xmit_rate 3.73Mbps "
                      "effective=90.91% effective_rate=3.36Mbps",
                      "1000")}}},
      {"receiver summary in Gbps",
       [](Fixture &f) {
         // One second for 250000000 bytes is 2.00Gbps, and the peer's 275000000 sent bytes are
         // 2.20Gbps; 250 / 275 gives the 90.91%.
         f.rx.done_tick = 11000;
         f.rx.byt_use = 250000000;
         f.peer.tx_byt_tot = 275000000;
         zelt_rx_log_final_stats(&f.fin);
       },
       {{4, "7:rx data_xfer_dur 1000"},
        {3, RxSummary("solicited_rex=8.00% rcvd_rex=8.00% rcvd_dups=2.00% ave_xmit_rate=2.20Gbps "
                      "effective=90.91% effective_rate=2.00Gbps",
                      "975", "1000")}}},
      {"receiver summary of a trickle, in whole seconds",
       [](Fixture &f) {
         // 2500 bytes are 20 kbits, which over 5000 ms is zero in whole numbers. The rate then
         // comes from whole seconds: 20 / 5 = 4.00Kbps, and 40 / 5 = 8.00Kbps for the bytes sent.
         f.rx.done_tick = 15000;
         f.rx.byt_use = 2500;
         f.peer.tx_byt_tot = 5000;
         zelt_rx_log_final_stats(&f.fin);
       },
       {{4, "7:rx data_xfer_dur 5000"},
        {3, RxSummary("solicited_rex=8.00% rcvd_rex=8.00% rcvd_dups=2.00% ave_xmit_rate=8.00Kbps "
                      "effective=50.00% effective_rate=4.00Kbps",
                      "975", "5000")}}},
      {"receiver summary below what whole seconds show",
       [](Fixture &f) {
         // 500 bytes are 4 kbits, and 4 / 5 seconds is zero even in Kbps, so the extra level-4
         // line with the raw figures comes before the summary.
         f.rx.done_tick = 15000;
         f.rx.byt_use = 500;
         zelt_rx_log_final_stats(&f.fin);
       },
       {{4, "7:rx data_xfer_dur 5000"},
        {4,
         "7:Error: rx eff_rate 0 byte_used 500 bits 4000 kbits 4 usecs 5000000 msecs 5000 "
         "secs 5"},
        {3, RxSummary("solicited_rex=8.00% rcvd_rex=8.00% rcvd_dups=2.00% ave_xmit_rate=0.00Kbps "
                      "effective=0.04% effective_rate=0.00Kbps",
                      "975", "5000")}}},
      {"sender summary below a second",
       [](Fixture &f) {
         // In 500 ms there is no whole second to divide by, and 80 kbits over 500 ms is zero as
         // well, so the rate stays 0.00Kbps and the error line appears.
         f.tx.done_tick = 10500;
         f.tx.byt_org = 10000;
         zelt_tx_log_final_stats(&f.fin);
       },
       {{4, "7:tx data_xfer_dur 500"},
        {4,
         "7:Error: tx eff_rate 0 good_blks 900 bits 80000 kbits 80 usecs 500000 msecs 500 "
         "secs 0"},
        {3, TxSummary("solicited_rex=8.00% unsolicited_rex=2.00% ave_xmit_rate 0.00Kbps "
                      "effective=90.91% effective_rate=0.00Kbps",
                      "1000")}}},
      {"receiver summary without a transfer time",
       [](Fixture &f) {
         // A start tick of 0 means that no transfer began: the duration is 0 in spite of the
         // recorded end, and the rates, their percentages and good_blks are 0 too. No error line
         // is expected in this case.
         f.rx.start_tick = 0;
         zelt_rx_log_final_stats(&f.fin);
       },
       {{4, "7:rx data_xfer_dur 0"},
        {3, RxSummary("solicited_rex=0.00% rcvd_rex=0.00% rcvd_dups=0.00% ave_xmit_rate=0.00Kbps "
                      "effective=0.00% effective_rate=0.00Kbps",
                      "0", "0")}}},
      {"sender summary of a single packet",
       [](Fixture &f) {
         // With a single packet the duration is still measured, but percentages and rates are left
         // at zero, again without the error line.
         f.tx.blk_tot = 1;
         zelt_tx_log_final_stats(&f.fin);
       },
       {{4, "7:tx data_xfer_dur 3000"},
        {3, TxSummary("solicited_rex=0.00% unsolicited_rex=0.00% ave_xmit_rate 0.00Kbps "
                      "effective=0.00% effective_rate=0.00Kbps",
                      "1")}}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // A row may change its fixture, and building a receiver's text clears part of the statistics,
    // so sharing one fixture would make the rows depend on their order.
    Fixture f;
    ztest::LogLines log;
    r.run(f);
    const Lines got = log.Take();
    // Has to stop the test on a mismatch, since the loop below indexes the expected lines by the
    // captured count.
    ASSERT_EQ(got.size(), r.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].level, r.want[i].level) << i;
      EXPECT_EQ(got[i].text, r.want[i].text) << i;
    }
  }
}

TEST(SessLog, GoodBlocksCountEachDuplicateOnce) {
  // Every packet not stored was a duplicate: taking the duplicates off a
  // second time would wrap below zero.
  Fixture f;
  // Traced through the count: 10 - 8 + 1 = 3. The 8 duplicates are already part of the 8 dropped
  // packets, so blk_dup must not be subtracted as well.
  f.rx.blk_tot = 10;
  f.rx.blk_drp = 8;
  f.rx.blk_dup = 8;
  f.rx.blk_dup_last = 1;
  ztest::LogLines log;
  zelt_rx_log_final_stats(&f.fin);
  EXPECT_EQ(log.Count("(detail: good_blks 3 bl_total 10 "), 1);
}

TEST(SessLog, PeerTextsAreBoundedAndEscaped) {
  const std::string long_text(300, 'x');
  // 63 letters and a two-byte character make 65 bytes. The limit of 64 falls between those two
  // bytes, so the whole character has to go and 63 letters remain.
  const std::string utf8_cut = std::string(ZSK_PEER_TEXT_MAX - 1, 'a') + "\xc3\xa9";
  const struct {
    const char *name;
    std::string peer_os;
    std::string shown;
  } rows[] = {
      {"newline", "Li\nnux", "Li\\x0anux"},
      {"forged field", "Linux\" peerver=9", "Linux\\x22 peerver=9"},
      {"escape and DEL", "a\\b\x7f", "a\\\\b\\x7f"},
      {"overlong", long_text, std::string(ZSK_PEER_TEXT_MAX, 'x')},
      {"cut inside a character", utf8_cut, std::string(ZSK_PEER_TEXT_MAX - 1, 'a')},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    // The records keep bare pointers into the row's string, which works because the rows outlive
    // the call.
    f.sess.peer_os = r.peer_os.c_str();
    f.sess.peer_ver = r.peer_os.c_str();
    f.sess.uuid = r.peer_os.c_str();
    ztest::LogLines log;
    zelt_sess_log(&f.sess, "Start");
    const auto lines = log.Take();
    ASSERT_EQ(lines.size(), 2u);
    const std::string &line = lines[0].text;
    // A raw newline would let a peer start a log line of its own; the row with one expects the
    // four characters \x0a in its place.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // Matching from peeros to the following proto_sess field shows that a quote inside the text
    // did not end its field early.
    EXPECT_NE(line.find(" peeros=\"" + r.shown + "\" peerver=" + r.shown + " proto_sess="),
              std::string::npos)
        << line;
    // The UUID field holds at most 36 characters.
    const size_t at = line.find(" uuid=") + 6;
    // Escaping turns one byte into at most four characters, so 36 bytes of UUID text take up to
    // 144.
    EXPECT_LE(line.find(" role=") - at, 4u * 36);
  }
}

TEST(SessLog, PeriodicTextIsCutToItsBuffer) {
  Fixture f;
  // Room for 39 characters and the terminator, so the text breaks off inside the "ctl bs" field.
  char text[40];
  EXPECT_EQ(zelt_tx_stats_to_str(&f.tx_in, text, sizeof text), OX_EBUFFER);
  EXPECT_EQ(std::string(text), "Sender bl t/o/r/dl=1000/900/80/20 ctl b");
  EXPECT_EQ(zelt_rx_stats_to_str(&f.rx_in, text, sizeof text), OX_EBUFFER);
  // The interval figures are cleared even when the text was cut, so a caller cannot repeat the
  // call with a larger buffer and get the same extremes.
  EXPECT_EQ(f.rx.net_rtt_max, 0u);
}

}  // namespace
}  // namespace zsk
