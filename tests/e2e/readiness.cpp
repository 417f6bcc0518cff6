// When a gateway serves. A bridge logs its line before it opens its lanes, so
// the line alone says only what to wait for: the lanes it names, each ready
// once the process holds its socket, a listening TCP socket on a TCP lane's
// port or a UDP socket bound to a transport lane's port. (A transport
// listener binds and then listens at once; a handshake that reaches it in
// between waits in its socket and is answered.)

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace e2e {
namespace {

// One lane: its local port and whether it takes transport connections.
struct Lane {
  bool transport;
  uint16_t port;
};

// The lanes that the bridge lines of `out` name, and in *bridges how many
// lines there are. A line reads, for instance, "Bridge-1: 127.0.0.1:900-902
// tcp -> zelt [127.0.0.1]:700-702": a lane for each pair of a local and a
// forward port.
std::vector<Lane> LanesOf(const std::string &out, int *bridges) {
  static const std::regex line(R"(:(\d+)(?:-(\d+))? +(\S+) -> \S+ +\[[^\]]*\]:(\d+)(?:-(\d+))?$)");
  std::vector<Lane> lanes;
  *bridges = 0;
  std::istringstream in(out);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    ++*bridges;
    auto count = [&](int first, int last) {
      return m[last].matched ? std::stoi(m[last]) - std::stoi(m[first]) + 1 : 1;
    };
    const int local = std::stoi(m[1]);
    const int n = std::min(count(1, 2), count(4, 5));
    for (int i = 0; i < n; ++i) lanes.push_back({m[3] == "zelt", static_cast<uint16_t>(local + i)});
  }
  return lanes;
}

// The inodes of the sockets that process `pid` holds.
std::set<std::string> SocketsOf(int pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Whether one of `sockets` is bound to `port` in the socket table `table` of
// process `pid`'s network namespace ("tcp", "udp6" ...), in state `state`
// (hexadecimal as the table writes it) unless that is empty.
bool Holds(int pid, const char *table, uint16_t port, const std::string &state,
           const std::set<std::string> &sockets) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
  std::string text;
  std::getline(in, text);  // the heading
  while (std::getline(in, text)) {
    std::istringstream fields(text);
    std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
      continue;
    if ((state.empty() || st == state) && sockets.count(inode) != 0) return true;
  }
  return false;
}

bool Serves(int pid, const Lane &lane, const std::set<std::string> &sockets) {
  if (lane.transport)
    return Holds(pid, "udp", lane.port, "", sockets) || Holds(pid, "udp6", lane.port, "", sockets);
  constexpr const char *kListen = "0A";
  return Holds(pid, "tcp", lane.port, kListen, sockets) ||
         Holds(pid, "tcp6", lane.port, kListen, sockets);
}

}  // namespace

bool GatewayProcess::WaitReady(int bridges, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (!Running()) return false;
    int seen = 0;
    const auto lanes = LanesOf(Stdout(), &seen);
    if (seen >= bridges) {
      const auto sockets = SocketsOf(pid_);
      if (std::all_of(lanes.begin(), lanes.end(),
                      [&](const Lane &lane) { return Serves(pid_, lane, sockets); }))
        return true;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace e2e
