#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bvtime_sync/transport/tls_config.hpp"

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
const TestCertificates& test_certificates();

// SHA-256 of a PEM certificate's DER form.
std::array<std::uint8_t, 32> certificate_sha256(const std::filesystem::path& pem);

// A client configuration that trusts only the test CA, fully verifying.
bvtime_sync::TlsClientConfig test_ca_tls_config();

}  // namespace test_support
