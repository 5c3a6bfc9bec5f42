/*
 * Runs a fixed series of openssl shell commands in a new temporary directory and hands out the
 * paths of the resulting PEM files. The first request does the work inside a function-local
 * static, and later calls return the same object. The order of commands matters: the CA must exist
 * before it can sign the two requests. The directory is removed when the static is destroyed at
 * normal program exit, so the paths must not be used after that.
 */
#pragma once

// Test certificates made with the openssl command, once per test process.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

// An ECDSA P-256 certificate for localhost and 127.0.0.1, valid for 10 days
// (browsers accept pinned hashes only for certificates under 14 days), made
// once per process with the openssl command in a fresh temporary directory.
// ca.pem signs leaf.pem and wrong-host.pem (for wrong-host.example only);
// self.pem is self-signed (nobody vouches for it).
struct TestCertificates {
    std::filesystem::path dir;
    std::filesystem::path ca_cert;
    std::filesystem::path leaf_cert;
    std::filesystem::path leaf_key;
    std::filesystem::path wrong_host_cert;
    std::filesystem::path wrong_host_key;
    std::filesystem::path self_cert;
    std::filesystem::path self_key;
};

namespace detail {

// The commands send openssl's stderr to /dev/null, so the exception carries only the command text;
// run that by hand to see the reason.
inline void run_certificate_command(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

inline TestCertificates make_certificates() {
    TestCertificates certs;
    // mkdtemp overwrites the six X's in place, so it needs this writable string, which afterwards
    // holds the real directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "wt-certs-XXXXXX").string();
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
    // -nodes leaves the private keys unencrypted, so openssl never stops to ask for a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run_certificate_command("cd '" + d + "' && openssl req -x509 " + ec +
        " -days 10 -subj /CN=wt-test-ca -keyout ca-key.pem -out ca.pem 2>/dev/null");
    run_certificate_command("cd '" + d + "' && openssl req " + ec +
        " -subj /CN=localhost -keyout leaf-key.pem -out leaf.csr 2>/dev/null");
    // The names go in through -extfile at signing, since the request carries only a subject. The
    // doubled backslash reaches printf as \n, which ends the line.
    run_certificate_command("cd '" + d +
        "' && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > leaf.ext && openssl x509 -req "
        "-in leaf.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 10 -extfile leaf.ext -out leaf.pem "
        "2>/dev/null");
    run_certificate_command("cd '" + d + "' && openssl req " + ec +
        " -subj /CN=wrong-host.example -keyout wrong-host-key.pem -out wrong-host.csr 2>/dev/null");
    run_certificate_command("cd '" + d +
        "' && printf 'subjectAltName=DNS:wrong-host.example\\n' > wrong-host.ext && openssl x509 -req "
        "-in wrong-host.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 10 -extfile wrong-host.ext "
        "-out wrong-host.pem 2>/dev/null");
    // No -CA here: the certificate has the same names as the leaf, so a client that trusts only
    // ca.pem rejects it for its issuer, not its host.
    run_certificate_command("cd '" + d + "' && openssl req -x509 " + ec +
        " -days 10 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "
        "self-key.pem "
        "-out self.pem 2>/dev/null");
    return certs;
}

struct CertificatesHolder {
    TestCertificates certs = make_certificates();
    ~CertificatesHolder() {
        std::error_code ignored;
        std::filesystem::remove_all(certs.dir, ignored);
    }
};

}  // namespace detail

// If making the certificates throws, the static stays uninitialised and the next call tries again
// in another directory.
inline const TestCertificates& test_certificates() {
    static detail::CertificatesHolder holder;
    return holder.certs;
}

}  // namespace test_support
