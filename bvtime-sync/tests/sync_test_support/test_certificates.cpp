/*
 * Turns certificate files into what TLS tests need: the SHA-256 fingerprint of a PEM certificate,
 * and a client configuration that checks servers against the test CA. Both functions throw
 * runtime_error when a file cannot be used.
 */
#include "sync_test_support/test_certificates.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace test_support {

std::array<std::uint8_t, 32> certificate_sha256(const std::filesystem::path& pem) {
    std::ifstream in(pem, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_crt_init(&crt);
    gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                        static_cast<unsigned>(text.size())};
    std::array<std::uint8_t, 32> hash{};
    std::size_t size = hash.size();
    // The hash is tried only after a successful import, so one check covers both steps and the
    // certificate is freed before the throw. A file that cannot be opened gives empty text, which
    // fails the import.
    const int imported = gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_PEM);
    const int hashed =
        imported == 0 ? gnutls_x509_crt_get_fingerprint(crt, GNUTLS_DIG_SHA256, hash.data(), &size) : -1;
    gnutls_x509_crt_deinit(crt);
    if (hashed != 0) throw std::runtime_error("cannot hash " + pem.string());
    return hash;
}

bvtime_sync::TlsClientConfig test_ca_tls_config() {
    bvtime_sync::TlsClientConfig config = bvtime_sync::build_accept_any_tls_config();
    config.verify_server = true;
    // Returns the number of certificates loaded, so zero is a failure as well.
    if (gnutls_certificate_set_x509_trust_file(config.credentials.get(), test_certificates().ca_cert.c_str(),
                                               GNUTLS_X509_FMT_PEM) <= 0) {
        throw std::runtime_error("cannot load the test CA");
    }
    return config;
}

}  // namespace test_support
