#pragma once

#include <memory>
#include <string>
#include <vector>

struct gnutls_certificate_credentials_st;

namespace bvtime_sync {

// The TLS client configuration of a WebTransport connection (GnuTLS):
// certificate credentials holding the trust anchors, the application
// protocols offered, and whether the server's certificate is verified (chain
// to a trust anchor, validity period, host name). No client certificate.
// QUIC runs TLS 1.3 only, so the protocol versions are not configurable.
struct TlsClientConfig {
    std::shared_ptr<gnutls_certificate_credentials_st> credentials;
    std::vector<std::string> alpn;
    bool verify_server = true;
};

// The public web root certificates (the system's trust store, which Debian
// fills from the Mozilla root set) with full verification, offering ALPN
// "h3". Never fails: without a readable trust store it trusts nothing.
TlsClientConfig build_public_roots_tls_config();

// No verification at all (chain, name and validity are not checked); ALPN
// "h3". For `skip_cert_verify` only.
TlsClientConfig build_accept_any_tls_config();

}  // namespace bvtime_sync
