/*
 * Resolves the same hosts through zeltstream's resolver and Asio's TCP resolver, then compares
 * error codes and printed endpoints, so the expected values come from the running machine, not
 * from fixed text.
 */
#include "zio/zelt_protocol.h"

#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace zelt_io {
namespace {

// The bridges resolve, store and print transport endpoints exactly as TCP
// ones, so both protocols must yield the same endpoints in the same order.
TEST(ZeltStream, ResolvesAndPrintsLikeTcp) {
  // Never run: the resolve calls below are synchronous.
  boost::asio::io_context io;
  zeltstream::resolver zelt_resolver(io);
  boost::asio::ip::tcp::resolver tcp_resolver(io);
  for (const char *host : {"localhost", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    boost::system::error_code zelt_ec, tcp_ec;
    const auto zelt = zelt_resolver.resolve(host, "5000", zelt_ec);
    const auto tcp = tcp_resolver.resolve(host, "5000", tcp_ec);
    ASSERT_EQ(zelt_ec, tcp_ec);
    std::vector<std::string> zelt_texts, tcp_texts;
    for (const auto &entry : zelt) {
      const zeltstream::endpoint ep = entry.endpoint();
      std::ostringstream text;
      text << ep;
      zelt_texts.push_back(text.str());
      // Taken from the address, since "localhost" may yield either family.
      const bool v4 = ep.address().is_v4();
      EXPECT_EQ(ep.protocol(), v4 ? zeltstream::v4() : zeltstream::v6());
      EXPECT_EQ(ep.protocol().family(), v4 ? AF_INET : AF_INET6);
      EXPECT_EQ(ep.protocol().type(), SOCK_STREAM);
      EXPECT_EQ(ep.protocol().protocol(), IPPROTO_TCP);
      // The sizes of sockaddr_in and sockaddr_in6 on Linux.
      EXPECT_EQ(ep.size(), v4 ? 16u : 28u);
    }
    for (const auto &entry : tcp) {
      std::ostringstream text;
      text << entry.endpoint();
      tcp_texts.push_back(text.str());
    }
    // Two failed lookups with equal errors would leave two equal, empty lists; this check makes
    // that case fail.
    EXPECT_FALSE(zelt_texts.empty());
    // Order counts here: "::1" gives "[::1]:5000" in both lists.
    EXPECT_EQ(zelt_texts, tcp_texts);
  }
}

}  // namespace
}  // namespace zelt_io
