#include "crypt_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "security.h"
#include "test_flow.h"
#include "test_net.h"
#include "test_rig.h"
#include "zelt_testing/wire.h"

namespace zsk {
namespace {

using test::Flow;
using test::Net;

// One batch: task i adds i + 1 to its own slot, once. Each thread's tasks
// are counted, and the end notes how many its thread had run by then.
struct Batch {
  std::vector<unsigned> slot;
  std::mutex mutex;
  std::map<std::thread::id, unsigned> ran;
  std::map<std::thread::id, unsigned> ended_after;
  unsigned ended_twice = 0;
  void Start(unsigned n) {
    slot.assign(n, 0);
    ran.clear();
    ended_after.clear();
  }
  static void Run(void *ctx, unsigned i) {
    auto *b = static_cast<Batch *>(ctx);
    b->slot[i] += i + 1;
    std::lock_guard lock(b->mutex);
    ++b->ran[std::this_thread::get_id()];
  }
  static void End(void *ctx) {
    auto *b = static_cast<Batch *>(ctx);
    std::lock_guard lock(b->mutex);
    const auto id = std::this_thread::get_id();
    b->ended_twice += b->ended_after.count(id);
    b->ended_after[id] = b->ran[id];
  }
};

// Three threads post batches at once, one more than the pool has places
// for, as the send and the receive thread (and a third that finds both
// places taken) would: every task of every batch runs once, and has run
// when its batch returns; every thread that ran a task ran the end once,
// after its last; the helpers took part.
TEST(CryptPool, EveryTaskRunsOnceBeforeItsBatchEnds) {
  crypt_pool_t pool;
  ASSERT_EQ(crypt_pool_init(&pool, 3), 0);
  ASSERT_EQ(pool.helpers, 3u);
  std::atomic<int> wrong{0};
  auto poster = [&pool, &wrong](uint32_t seed) {
    std::mt19937 rng(seed);
    Batch b;
    b.ended_twice = 0;
    for (int round = 0; round < 2000; ++round) {
      const unsigned n = rng() % 40;
      b.Start(n);
      crypt_pool_run(&pool, n, &Batch::Run, &Batch::End, &b);
      for (unsigned i = 0; i < n; ++i) wrong += b.slot[i] != i + 1;
      wrong += b.ended_after != b.ran;
    }
    wrong += static_cast<int>(b.ended_twice);
  };
  std::thread a(poster, 1), b(poster, 2), c(poster, 3);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(wrong.load(), 0);
  // The helpers take part: two tasks that each wait (up to 5 s) until both
  // have started can only meet on two threads, the caller's and a helper's.
  // (The random batches above are done by their callers alone as often as
  // not on a busy machine, before a helper is awake.)
  struct Meet {
    std::atomic<int> started{0};
    std::atomic<int> met{0};
    static void Run(void *ctx, unsigned) {
      auto *m = static_cast<Meet *>(ctx);
      m->started.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (m->started.load() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      m->met.fetch_add(m->started.load() == 2 ? 1 : 0);
    }
  } meet;
  crypt_pool_run(&pool, 2, &Meet::Run, nullptr, &meet);
  EXPECT_EQ(meet.met.load(), 2);
  EXPECT_GT(pool.helped.load(), 0u);
  crypt_pool_fini(&pool);
  // Without helpers the caller runs the batch alone, in order.
  crypt_pool_t none;
  ASSERT_EQ(crypt_pool_init(&none, 0), 0);
  Batch alone;
  alone.Start(5);
  crypt_pool_run(&none, 5, &Batch::Run, &Batch::End, &alone);
  EXPECT_EQ(alone.slot, (std::vector<unsigned>{1, 2, 3, 4, 5}));
  EXPECT_EQ(alone.ended_after,
            (std::map<std::thread::id, unsigned>{{std::this_thread::get_id(), 5}}));
  crypt_pool_fini(&none);
}

// Eight protected connections at once between two managers whose sends and
// receives have helpers (the test's thread steps the managers as their two
// threads would): every connection's bytes arrive whole both ways, and the
// helpers sealed and opened part of them, connections' shares of batches
// split among threads among them.
TEST(CryptPool, ProtectedConnectionsWithHelpersArriveWhole) {
  constexpr int kConns = 8;
  Net net;
  net.wire.record = false;
  for (zeltsk_mgr_t *m : {net.cli, net.srv}) {
    auto *pool = new crypt_pool_t;
    ASSERT_EQ(crypt_pool_init(pool, 2), 0);
    m->crypt.store(pool);
  }
  zeltsk_socket_t *l = net.Listen();
  test::Rates(l, 1'000'000'000, 0);
  std::vector<zeltsk_socket_t *> clients;
  for (int i = 0; i < kConns; ++i) {
    zeltsk_socket_t *c = zeltsk_create(net.cli);
    test::Rates(c, 1'000'000'000, 0);
    test::ProposeAes(c);
    int nb = 1;
    zeltsk_ioctl(c, FIONBIO, &nb);
    sockaddr_storage a{};
    ASSERT_EQ(zeltsk_getname_sas(l, &a), 0);
    EXPECT_EQ(zeltsk_connect(c, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in)), -1);
    clients.push_back(c);
  }
  ASSERT_TRUE(net.RunUntil(
      [&] {
        for (zeltsk_socket_t *c : clients)
          if (!test::Duplex(c)) return false;
        return l->accept_q.count == kConns;
      },
      5000));
  std::vector<Flow> flows(2 * kConns);
  for (int i = 0; i < kConns; ++i) {
    zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(net.RunUntil([&] { return test::Duplex(child); }, 3000));
    sockaddr_storage from{};
    ASSERT_EQ(zeltsk_getpeer_sas(child, &from), 0);
    zeltsk_socket_t *c = nullptr;
    for (zeltsk_socket_t *x : clients) {
      sockaddr_storage name{};
      zeltsk_getname_sas(x, &name);
      if (zelt_testing::Wire::SameAddr(name, from)) c = x;
    }
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(sock_flag_test(child, ZSK_SF_PROTECTED));
    Flow &up = flows[2 * i], &down = flows[2 * i + 1];
    up.snd = down.rcv = c;
    up.rcv = down.snd = child;
    up.data = test::Pattern(1 << 20, 2 * i);
    down.data = test::Pattern(1 << 20, 2 * i + 1);
  }
  // Between the send and the receive steps, and after both, every batch has
  // ended: no thread's own context may hold a key then.
  int keyed = 0;
  net.mid_step = [&] { keyed = std::max(keyed, zelt_sec_lanes_keyed()); };
  ASSERT_TRUE(net.RunUntil(
      [&] {
        keyed = std::max(keyed, zelt_sec_lanes_keyed());
        bool done = true;
        for (Flow &f : flows) {
          f.Pump(net.wire.now);
          done = done && f.Done();
        }
        return done;
      },
      20000));
  std::vector<zeltsk_socket_t *> all;
  for (Flow &f : flows) {
    EXPECT_TRUE(f.got == f.data);
    EXPECT_EQ(f.err, 0);
    all.push_back(f.snd);
  }
  uint64_t shared[2] = {0, 0};
  for (zeltsk_mgr_t *m : {net.cli, net.srv}) {
    EXPECT_GT(m->crypt.load()->helped.load(), 0u);
    for (int i = 0; i < 2; ++i) shared[i] += m->crypt_shared[i].load();
  }
  EXPECT_GT(shared[0], 0u) << "no send batch was split";
  EXPECT_GT(shared[1], 0u) << "no receive batch was split";
  // Every thread that sealed or opened a share, helpers and steppers alike,
  // let go of the key when its part of the batch was done.
  EXPECT_EQ(keyed, 0) << "a thread's context kept a connection's key after a batch";
  net.mid_step = nullptr;
  for (zeltsk_socket_t *s : all) zeltsk_close(s);
  net.CloseAll({l});
}

}  // namespace
}  // namespace zsk
