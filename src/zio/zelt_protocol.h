#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>
#include <boost/asio/ip/basic_resolver.hpp>

namespace zelt_io {

class zeltstream;
template <typename Protocol = zeltstream, typename Executor = boost::asio::any_io_executor>
class zelt_stream_socket;

// The transport's protocol type: a stream protocol over IPv4 or IPv6 whose
// endpoints are laid out like TCP's, so the bridges resolve and print them the
// same way. The transport accepts exactly SOCK_STREAM with protocol number 6.
class zeltstream {
 public:
  using endpoint = boost::asio::ip::basic_endpoint<zeltstream>;
  using resolver = boost::asio::ip::basic_resolver<zeltstream>;
  using socket = zelt_stream_socket<zeltstream>;

  static zeltstream v4() noexcept { return zeltstream(AF_INET); }
  static zeltstream v6() noexcept { return zeltstream(AF_INET6); }

  int family() const noexcept { return family_; }
  int type() const noexcept { return type_; }
  int protocol() const noexcept { return IPPROTO_TCP; }

  friend bool operator==(const zeltstream &a, const zeltstream &b) noexcept {
    return a.family_ == b.family_ && a.type_ == b.type_;
  }
  friend bool operator!=(const zeltstream &a, const zeltstream &b) noexcept { return !(a == b); }

 private:
  explicit zeltstream(int family) noexcept : family_(family), type_(SOCK_STREAM) {}

  int family_;
  int type_;
};

}  // namespace zelt_io
