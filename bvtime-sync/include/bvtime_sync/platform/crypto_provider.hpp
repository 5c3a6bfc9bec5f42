#pragma once

namespace bvtime_sync::platform {

// Makes the process-wide TLS crypto provider (OpenSSL's default provider,
// from which the WebSocket client's TLS contexts are built) available, once
// per process; later calls return at once, and concurrent callers wait for
// the first. A provider another component already loaded stays in place.
void ensure_crypto_provider();

}  // namespace bvtime_sync::platform
