/*
 * Holds the session's state for observers: connected, unlinked, last error and a pending recheck.
 * The session side writes the first three, while request_recheck raises a flag that
 * take_recheck_request consumes. Everything lives in one shared Inner, with flags as atomics and
 * the rest behind locks.
 */
#include "bv_gateway_runtime/session/monitor.hpp"

#include <utility>

namespace bv_gateway_runtime::session {

SessionMonitor::SessionMonitor() : inner_(std::make_shared<Inner>()) {}

// The error is cleared before the connection shows, so that whoever sees it
// connected no longer sees the error of the connection before.
void SessionMonitor::set_connected(bool connected) {
    if (connected) *inner_->last_error.lock() = std::nullopt;
    // The release store pairs with the acquire load in connected().
    inner_->connected.store(connected, std::memory_order_release);
}

void SessionMonitor::set_unlinked(bool unlinked) {
    inner_->unlinked.store(unlinked, std::memory_order_relaxed);
}

void SessionMonitor::set_error(std::string text) {
    *inner_->last_error.lock() = std::move(text);
}

bool SessionMonitor::request_recheck() {
    return request_recheck(Clock::now());
}

bool SessionMonitor::request_recheck(Clock::time_point now) {
    auto last = inner_->last_recheck.lock();
    if (*last) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - **last);
        // Elapsed time is cut to whole seconds, so 9.9 s is refused and 10 s accepted. A refused
        // call leaves the stored time alone, so asking repeatedly does not extend the wait.
        if (elapsed.count() <= 9) return false;
    }
    *last = now;
    inner_->recheck_requested.store(true, std::memory_order_relaxed);
    return true;
}

bool SessionMonitor::connected() const {
    return inner_->connected.load(std::memory_order_acquire);
}

bool SessionMonitor::unlinked() const {
    return inner_->unlinked.load(std::memory_order_relaxed);
}

std::optional<std::string> SessionMonitor::last_error() const {
    return *inner_->last_error.lock();
}

bool SessionMonitor::take_recheck_request() {
    // Reads and clears in one step, so one request is not taken twice.
    return inner_->recheck_requested.exchange(false, std::memory_order_relaxed);
}

}  // namespace bv_gateway_runtime::session
