#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bvtime_sync/transport/tls_config.hpp"
#include "common_test_support/openssl_certificates.hpp"

namespace test_support {

// TestCertificates and test_certificates() come from the shared test support.

// SHA-256 of a PEM certificate's DER form.
std::array<std::uint8_t, 32> certificate_sha256(const std::filesystem::path& pem);

// A client configuration that trusts only the test CA, fully verifying.
bvtime_sync::TlsClientConfig test_ca_tls_config();

}  // namespace test_support
