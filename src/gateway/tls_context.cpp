#include "gateway/tls_context.h"

#include <stdexcept>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include "gateway/system_error.h"

namespace zelt_io::gateway {

boost::asio::ssl::context MakeTLSContext(boost::asio::ssl::context::method method) {
  ::ERR_clear_error();
  SSL_CTX *handle =
      ::SSL_CTX_new(method == boost::asio::ssl::context::tls_server ? ::TLS_server_method()
                                                                    : ::TLS_client_method());
  if (!handle) {
    boost::system::error_code ec(static_cast<int>(::ERR_get_error()),
                                 boost::asio::error::get_ssl_category());
    throw StepError(ec, "context");
  }
  ::SSL_CTX_set_min_proto_version(handle, TLS1_3_VERSION);
  ::SSL_CTX_set_max_proto_version(handle, TLS1_3_VERSION);
  ::SSL_CTX_set_options(handle, 0);
  return boost::asio::ssl::context(handle);
}

void LoadTLSContext(boost::asio::ssl::context &context, const AbutmentConfig &side,
                    const std::string &bridge_name, Abutment abutment) {
  auto logger = spdlog::default_logger();
  const int side_number = static_cast<int>(abutment);
  auto log_loading = [&](const char *key, const std::string &file) {
    logger->info("{}: Loading {:>7}.{:<10} = {}", bridge_name, side_number, key, file);
  };
  boost::system::error_code ec;

  log_loading(TLS_CERT_CHAIN_TAG, side.cert_chain);
  context.use_certificate_chain_file(side.cert_chain, ec);
  ThrowOnError(ec, "use_certificate_chain_file");

  log_loading(TLS_CERT_KEY_TAG, side.cert_key);
  context.use_private_key_file(side.cert_key, boost::asio::ssl::context::pem, ec);
  ThrowOnError(ec, "use_private_key_file");

  logger->info("{}: Adding default verify paths", bridge_name);
  context.set_default_verify_paths(ec);
  ThrowOnError(ec, "set_default_verify_paths");

  if (!side.verify.empty()) {
    log_loading(TLS_VERIFY_TAG, side.verify);
    context.load_verify_file(side.verify, ec);
    ThrowOnError(ec, "load_verify_file");
  } else {
    logger->info("{}: No {:>7}.{:<10} defined. Only default verify paths will be used", bridge_name,
                 side_number, TLS_VERIFY_TAG);
  }

  if (side.host_verify_enabled) {
    if (side.hosts.empty())
      throw std::runtime_error(fmt::format("{}[{}.{}]: host name verification needs a forward host",
                                           bridge_name, side_number, TLS_HOST_VERIFY_ENABLED_TAG));
    const std::string &host = side.hosts.front();
    logger->info("{}: {:>7}.{:<10}. TLS host name verification (RFC 6125) enabled (host={})",
                 bridge_name, side_number, TLS_HOST_VERIFY_ENABLED_TAG, host);
    context.set_verify_callback(boost::asio::ssl::host_name_verification(host), ec);
    ThrowOnError(ec, "set_verify_callback");
  }

  if (::SSL_CTX_set_cipher_list(context.native_handle(), side.cipher_list.c_str()) != 1)
    throw std::runtime_error(fmt::format("Could not set cipher list: {}", side.cipher_list));

  context.set_verify_mode(abutment == Abutment::local
                              ? boost::asio::ssl::verify_peer |
                                    boost::asio::ssl::verify_fail_if_no_peer_cert
                              : boost::asio::ssl::verify_peer);
}

}  // namespace zelt_io::gateway
