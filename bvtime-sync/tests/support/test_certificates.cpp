/*
 * Makes a throwaway set of test certificates with the openssl command line and gives out their
 * paths. The first request creates them in a fresh temporary directory, later ones share them, and
 * the directory is removed at program exit. Two helpers build on such files: one hashes a
 * certificate, the other makes a client TLS configuration that trusts the test CA.
 */
#include "support/test_certificates.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace test_support {

namespace {

void run(const std::string& command) {
    // The commands are chained with &&, so a failure in any step gives a nonzero status and throws
    // here.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

TestCertificates make_certificates() {
    TestCertificates certs;
    std::string pattern = (std::filesystem::temp_directory_path() / "wt-certs-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the string must be writable and holds the real
    // path only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    certs.dir = pattern;
    certs.ca_cert = certs.dir / "ca.pem";
    certs.leaf_cert = certs.dir / "leaf.pem";
    certs.leaf_key = certs.dir / "leaf-key.pem";
    certs.wrong_host_cert = certs.dir / "wrong-host.pem";
    certs.wrong_host_key = certs.dir / "wrong-host-key.pem";
    certs.self_cert = certs.dir / "self.pem";
    certs.self_key = certs.dir / "self-key.pem";
    const std::string d = certs.dir.string();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The CA comes first because both signing steps below read its certificate and key.
    run("cd '" + d + "' && openssl req -x509 " + ec +
        " -days 10 -subj /CN=wt-test-ca -keyout ca-key.pem -out ca.pem 2>/dev/null");
    run("cd '" + d + "' && openssl req " + ec +
        " -subj /CN=localhost -keyout leaf-key.pem -out leaf.csr 2>/dev/null");
    // openssl x509 -req doesn't copy extensions from the request by default, so the host names are
    // supplied in a separate file.
    run("cd '" + d +
        "' && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > leaf.ext && openssl x509 -req "
        "-in leaf.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 10 -extfile leaf.ext -out leaf.pem "
        "2>/dev/null");
    // Signed by the same CA as the leaf, so a client trusting that CA can object only to the name.
    run("cd '" + d + "' && openssl req " + ec +
        " -subj /CN=wrong-host.example -keyout wrong-host-key.pem -out wrong-host.csr 2>/dev/null");
    run("cd '" + d +
        "' && printf 'subjectAltName=DNS:wrong-host.example\\n' > wrong-host.ext && openssl x509 -req "
        "-in wrong-host.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 10 -extfile wrong-host.ext "
        "-out wrong-host.pem 2>/dev/null");
    // Signed with its own key, so trusting the test CA doesn't cover it, though its names match
    // the local server.
    run("cd '" + d + "' && openssl req -x509 " + ec +
        " -days 10 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "
        "self-key.pem "
        "-out self.pem 2>/dev/null");
    return certs;
}

struct CertificatesHolder {
    TestCertificates certs = make_certificates();
    ~CertificatesHolder() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ignored;
        std::filesystem::remove_all(certs.dir, ignored);
    }
};

}  // namespace

const TestCertificates& test_certificates() {
    // Initialised once even when threads race to be first. If creation throws, the next call tries
    // again.
    static CertificatesHolder holder;
    return holder.certs;
}

std::array<std::uint8_t, 32> certificate_sha256(const std::filesystem::path& pem) {
    std::ifstream in(pem, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_crt_init(&crt);
    gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                        static_cast<unsigned>(text.size())};
    std::array<std::uint8_t, 32> hash{};
    // Passes the buffer's capacity in and receives the number of bytes written.
    std::size_t size = hash.size();
    // A file that couldn't be read leaves the text empty, which fails to import and ends in the
    // exception below.
    const int imported = gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_PEM);
    const int hashed =
        imported == 0 ? gnutls_x509_crt_get_fingerprint(crt, GNUTLS_DIG_SHA256, hash.data(), &size) : -1;
    // Released before the check so that the throwing path frees it too.
    gnutls_x509_crt_deinit(crt);
    if (hashed != 0) throw std::runtime_error("cannot hash " + pem.string());
    return hash;
}

bvtime_sync::TlsClientConfig test_ca_tls_config() {
    bvtime_sync::TlsClientConfig config = bvtime_sync::build_accept_any_tls_config();
    config.verify_server = true;
    // Returns the number of certificates loaded or a negative error, so zero also counts as
    // failure.
    if (gnutls_certificate_set_x509_trust_file(config.credentials.get(), test_certificates().ca_cert.c_str(),
                                               GNUTLS_X509_FMT_PEM) <= 0) {
        throw std::runtime_error("cannot load the test CA");
    }
    return config;
}

}  // namespace test_support
