#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "common/result.hpp"

namespace bvtime_sync::transport {

// The TLS client context of wss time-sync connections: TLS 1.2 or 1.3, the
// public web roots of the system trust store (OpenSSL's default paths, which
// honour SSL_CERT_FILE and SSL_CERT_DIR), peer verification always on and no
// client certificate.
common::Result<std::shared_ptr<boost::asio::ssl::context>> make_wss_context();

// Names the server for one connection: SNI and the host-name check, or the
// IP-address check when host is an address.
common::Status name_wss_peer(SSL* ssl, const std::string& host);

// A failed TLS handshake, with the certificate check's reason when that is
// what failed.
std::string tls_failure_text(const boost::system::error_code& ec, SSL* ssl);

}  // namespace bvtime_sync::transport
