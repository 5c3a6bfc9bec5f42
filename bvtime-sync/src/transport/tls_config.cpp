/*
 * Builds the TLS client settings for HTTP/3 connections, in one form that verifies the server
 * against the system's roots and one that doesn't. Credentials are null when GnuTLS can't allocate
 * them, so callers must test for that.
 */
#include "bvtime_sync/transport/tls_config.hpp"

#include <gnutls/gnutls.h>

#include "common/log.hpp"

namespace bvtime_sync {

namespace {

std::shared_ptr<gnutls_certificate_credentials_st> new_credentials() {
    gnutls_certificate_credentials_t raw = nullptr;
    if (gnutls_certificate_allocate_credentials(&raw) != 0) return nullptr;
    // The deleter ties the GnuTLS release call to the last owner.
    return {raw, [](gnutls_certificate_credentials_t c) { gnutls_certificate_free_credentials(c); }};
}

}  // namespace

TlsClientConfig build_public_roots_tls_config() {
    TlsClientConfig config;
    config.credentials = new_credentials();
    config.alpn = {"h3"};
    config.verify_server = true;
    if (config.credentials) {
        const int loaded = gnutls_certificate_set_x509_system_trust(config.credentials.get());
        // The call returns the number of certificates loaded or a negative error code; either way
        // the config is still returned, with verification on.
        if (loaded <= 0) {
            common::log::warn("bvtime_sync::sync",
                              "no public root certificates loaded ({}); verification will fail",
                              loaded < 0 ? gnutls_strerror(loaded) : "the trust store is empty");
        }
    }
    return config;
}

TlsClientConfig build_accept_any_tls_config() {
    TlsClientConfig config;
    config.credentials = new_credentials();
    config.alpn = {"h3"};
    config.verify_server = false;
    return config;
}

}  // namespace bvtime_sync
