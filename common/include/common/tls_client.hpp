#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.hpp"
#include "common/result.hpp"

// The TLS client set-up of every connection that verifies its server against
// the system trust store (the HTTPS requests, the authority WebSockets and
// the wss time-sync connections).
namespace common::tls {

// A client context: TLS 1.2 or later, the system trust store (OpenSSL's
// default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR), peer
// verification always on and no client certificate. A trust store that
// cannot be loaded is an error.
Result<std::shared_ptr<boost::asio::ssl::context>> client_context();

// Names the server for one connection: SNI and the host-name check, or the
// IP-address check (and no SNI) when `host` is an address literal.
Status name_peer(SSL* ssl, const std::string& host);

// A failed handshake: "tls handshake: {reason}", with the certificate check's
// reason appended when that is what failed.
Error handshake_failure(const boost::system::error_code& ec, SSL* ssl);

}  // namespace common::tls
