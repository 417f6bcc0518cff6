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

namespace {

// The TLS library asks this for the pass phrase of an encrypted key. The
// library's own default asks on the terminal ("Enter PEM pass phrase:") and
// would hold start-up there, or fail without saying why when no one answers:
// the gateway takes no pass phrase, so it refuses and notes that one was
// asked for.
int RefusePassPhrase(char *, int, int, void *asked) {
  *static_cast<bool *>(asked) = true;
  return -1;
}

// Loads the private key, failing with the key's file named, and with a plain
// word when the key is encrypted.
void LoadPrivateKey(boost::asio::ssl::context &context, const std::string &file,
                    const std::string &key_context) {
  SSL_CTX *handle = context.native_handle();
  bool asked = false;
  ::SSL_CTX_set_default_passwd_cb(handle, RefusePassPhrase);
  ::SSL_CTX_set_default_passwd_cb_userdata(handle, &asked);
  boost::system::error_code ec;
  context.use_private_key_file(file, boost::asio::ssl::context::pem, ec);
  ::SSL_CTX_set_default_passwd_cb(handle, nullptr);
  ::SSL_CTX_set_default_passwd_cb_userdata(handle, nullptr);
  ThrowOnError(ec, "use_private_key_file",
               asked ? key_context +
                           "; the key is encrypted, and the gateway takes only keys "
                           "without a pass phrase"
                     : key_context);
}

}  // namespace

void LoadTLSContext(boost::asio::ssl::context &context, const AbutmentConfig &side,
                    const std::string &bridge_name, Abutment abutment) {
  auto logger = spdlog::default_logger();
  const int side_number = static_cast<int>(abutment);
  auto log_loading = [&](const char *key, const std::string &file) {
    logger->info("{}: Loading {:>7}.{:<10} = {}", bridge_name, side_number, key, file);
  };
  // What a failed step worked on: the key, as a configuration error names
  // it, and the file.
  auto file_context = [&](const char *key, const std::string &file) {
    return fmt::format("{}[{}.{}] = {}", bridge_name, side_number, key, file);
  };
  const std::string side_context = fmt::format("{}[{}]", bridge_name, side_number);
  boost::system::error_code ec;

  log_loading(TLS_CERT_CHAIN_TAG, side.cert_chain);
  context.use_certificate_chain_file(side.cert_chain, ec);
  ThrowOnError(ec, "use_certificate_chain_file", file_context(TLS_CERT_CHAIN_TAG, side.cert_chain));

  log_loading(TLS_CERT_KEY_TAG, side.cert_key);
  LoadPrivateKey(context, side.cert_key, file_context(TLS_CERT_KEY_TAG, side.cert_key));

  logger->info("{}: Adding default verify paths", bridge_name);
  context.set_default_verify_paths(ec);
  ThrowOnError(ec, "set_default_verify_paths", side_context);

  if (!side.verify.empty()) {
    log_loading(TLS_VERIFY_TAG, side.verify);
    context.load_verify_file(side.verify, ec);
    ThrowOnError(ec, "load_verify_file", file_context(TLS_VERIFY_TAG, side.verify));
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
    ThrowOnError(ec, "set_verify_callback",
                 fmt::format("{}[{}.{}]", bridge_name, side_number, TLS_HOST_VERIFY_ENABLED_TAG));
  }

  if (::SSL_CTX_set_cipher_list(context.native_handle(), side.cipher_list.c_str()) != 1)
    throw std::runtime_error(fmt::format("Could not set cipher list: {} ({}[{}.cipher_list])",
                                         side.cipher_list, bridge_name, side_number));

  context.set_verify_mode(abutment == Abutment::local
                              ? boost::asio::ssl::verify_peer |
                                    boost::asio::ssl::verify_fail_if_no_peer_cert
                              : boost::asio::ssl::verify_peer);
}

}  // namespace zelt_io::gateway
