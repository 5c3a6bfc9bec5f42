#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/labelled_mutex.hpp"

namespace bv_gateway_runtime::session {

// How a running authority session is doing, shared between the session and
// the local page: connected, unlinked (pairing revoked and parked), the last
// error text, and the operator's request to re-check a revoked pairing now.
// Copies share one record. Every operation takes at most one lock, briefly.
class SessionMonitor {
public:
    using Clock = std::chrono::steady_clock;

    SessionMonitor();

    // true also clears the last error text; false keeps it.
    void set_connected(bool connected);
    void set_unlinked(bool unlinked);
    void set_error(std::string text);

    // Honoured (true) unless the last honoured request was less than 10 whole
    // seconds ago; an honoured request ends the current or next park.
    bool request_recheck();
    bool request_recheck(Clock::time_point now);

    [[nodiscard]] bool connected() const;
    [[nodiscard]] bool unlinked() const;
    [[nodiscard]] std::optional<std::string> last_error() const;

    // Clears the pending re-check request and says whether there was one.
    bool take_recheck_request();

    friend bool operator==(const SessionMonitor& a, const SessionMonitor& b) { return a.inner_ == b.inner_; }

private:
    struct Inner {
        common::LabelledMutex<std::optional<Clock::time_point>> last_recheck{"monitor lock"};
        common::LabelledMutex<std::optional<std::string>> last_error{"monitor lock"};
        std::atomic<bool> connected{false};
        std::atomic<bool> unlinked{false};
        std::atomic<bool> recheck_requested{false};
    };

    std::shared_ptr<Inner> inner_;
};

}  // namespace bv_gateway_runtime::session
