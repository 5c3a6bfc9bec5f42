/*
 * Prepares the client side of TLS connections and words their failures. client_context builds a
 * context that verifies the peer; name_peer then has to run on each connection before its
 * handshake, to set whom the certificate must name; handshake_failure turns a failed handshake
 * into an error.
 */
#include "common/tls_client.hpp"

#include <openssl/x509_vfy.h>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

namespace common::tls {

namespace asio = boost::asio;

Result<std::shared_ptr<asio::ssl::context>> client_context() {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1)
        return Error("tls setup: cannot require TLS 1.2 or later");
    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    if (ec) return Error(fmt::format("tls setup: loading the trust store: {}", ec.message()));
    context->set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return Error(fmt::format("tls setup: enabling peer verification: {}", ec.message()));
    return context;
}

Status name_peer(SSL* ssl, const std::string& host) {
    boost::system::error_code address_ec;
    // The parsed address is discarded: only success or failure matters, to tell an IP address from
    // a host name.
    asio::ip::make_address(host, address_ec);
    if (!address_ec) {
        // SNI carries host names only, so none is set for an address.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
            return Error("tls setup: cannot verify by IP address");
    } else {
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Error("tls setup: cannot set SNI");
        // Chain verification alone would accept a trusted certificate issued for another host.
        if (SSL_set1_host(ssl, host.c_str()) != 1) return Error("tls setup: cannot verify the host name");
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    return ok();
}

Error handshake_failure(const boost::system::error_code& ec, SSL* ssl) {
    const long verify = SSL_get_verify_result(ssl);
    // The verification result says why a certificate was refused, which the general handshake
    // error may not.
    if (verify != X509_V_OK)
        return Error(fmt::format("tls handshake: {}: {}", ec.message(), X509_verify_cert_error_string(verify)));
    return Error(fmt::format("tls handshake: {}", ec.message()));
}

}  // namespace common::tls
