#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_core/protocol/source_clock.hpp"

namespace bv_gateway_runtime {

// How long the program gives a stopped clock to end its tasks, closing its
// time-sync connection, before it goes on (to the next session, or to exit).
inline constexpr std::chrono::milliseconds kClockStopLimit{1000};

// The reference clock every part of the bridge asks for time, shared as
// std::shared_ptr<RefClock>. All operations may be called from any thread at
// once; now_ref_ms is the one real-time callbacks use: it takes no lock,
// allocates nothing and never blocks.
class RefClock {
public:
    virtual ~RefClock() = default;

    // The reference time in ms; none while the clock has none yet.
    [[nodiscard]] virtual std::optional<double> now_ref_ms() const noexcept = 0;
    // The clock quality that goes upstream.
    [[nodiscard]] virtual bv_gateway_core::SourceClock source_clock() const = 0;
    // The frequency in use comes from the stored frequency seed.
    [[nodiscard]] virtual bool freq_from_seed() const = 0;
    // Ends the clock's background tasks; may be called any number of times,
    // and the other operations keep answering afterwards.
    virtual void stop() = 0;
    // After stop(): completes once the background tasks have ended (the
    // time-sync connection closed), or once `limit` has passed. A clock
    // without tasks completes at once.
    virtual boost::asio::awaitable<void> stopped(std::chrono::milliseconds limit);
};

}  // namespace bv_gateway_runtime
