#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bvtime_sync/platform/crypto_provider.hpp"

namespace {

// Several first callers at once: one installs, the others wait for it, and
// afterwards TLS client contexts can be built from the process default.
TEST(CryptoProviderTest, ConcurrentFirstCallsLeaveOneUsableDefaultProvider) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([] { bvtime_sync::platform::ensure_crypto_provider(); });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
    bvtime_sync::platform::ensure_crypto_provider();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    EXPECT_NE(context, nullptr);
    SSL_CTX_free(context);
}

}  // namespace
