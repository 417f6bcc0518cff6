// Process entry of the gateway.
#include <csignal>

#include "gateway/gateway.h"

int main(int argc, char **argv) {
  // Writes to a closed peer then fail with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  return zelt_io::gateway::Gateway::Main(argc, argv);
}
