#include "bvtime_sync/platform/crypto_provider.hpp"

#include <mutex>

#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

namespace bvtime_sync::platform {

void ensure_crypto_provider() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(0, nullptr);
        // Loaded and kept for the life of the process; when some component
        // already made it available this only adds a reference.
        if (OSSL_PROVIDER_available(nullptr, "default") == 0) OSSL_PROVIDER_try_load(nullptr, "default", 1);
    });
}

}  // namespace bvtime_sync::platform
