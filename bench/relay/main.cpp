// udp_relay: relays UDP datagrams between a near gateway and a far one on
// loopback, dropping each one with a given chance and holding each one back
// for a given time in each direction (the end-to-end tests' relay,
// tests/e2e/udp_impair.h). It prints the port the near gateway is to send to,
// then runs until SIGINT or SIGTERM and prints what it passed and dropped.
//
//     udp_relay --far PORT [--loss P] [--delay MS] [--seed N]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "udp_impair.h"

namespace {

[[noreturn]] void usage(const char *msg) {
  std::fprintf(stderr,
               "udp_relay: %s\nusage: udp_relay --far PORT [--loss P] [--delay MS] [--seed N]\n",
               msg);
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  long far = 0;
  double loss = 0;
  long delay_ms = 0;
  unsigned long seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("an option without its value");
    const char *value = argv[++i];
    char *end = nullptr;
    if (arg == "--far") {
      far = std::strtol(value, &end, 10);
    } else if (arg == "--loss") {
      loss = std::strtod(value, &end);
    } else if (arg == "--delay") {
      delay_ms = std::strtol(value, &end, 10);
    } else if (arg == "--seed") {
      seed = std::strtoul(value, &end, 10);
    } else {
      usage("an unknown option");
    }
    if (end == value || *end != '\0') usage("a value that is not a number");
  }
  if (far <= 0 || far > 65535) usage("--far needs a port");
  if (loss < 0 || loss > 1) usage("--loss is a chance from 0 to 1");
  if (delay_ms < 0) usage("--delay is a time in ms, one way");
  // The signals are taken by sigwait alone: the relay's thread never sees
  // them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  e2e::UdpImpairRelay relay(static_cast<uint32_t>(seed));
  e2e::Impairment imp;
  imp.loss = loss;
  imp.delay = std::chrono::milliseconds(delay_ms);
  relay.Set(e2e::UdpImpairRelay::kToFar, imp);
  relay.Set(e2e::UdpImpairRelay::kToNear, imp);
  relay.Start(static_cast<uint16_t>(far));
  std::printf("port %u\n", relay.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  for (const auto d : {e2e::UdpImpairRelay::kToFar, e2e::UdpImpairRelay::kToNear}) {
    const auto c = relay.counts(d);
    std::printf(
        "%s passed %llu dropped %llu\n", d == e2e::UdpImpairRelay::kToFar ? "to far" : "to near",
        static_cast<unsigned long long>(c.passed), static_cast<unsigned long long>(c.dropped));
  }
  std::printf("flows %zu\n", relay.flows());
  return 0;
}
