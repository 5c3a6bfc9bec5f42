#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bvtime_sync/clock/synced_clock.hpp"
#include "bvtime_sync/endpoints.hpp"
#include "bvtime_sync/sync/environment.hpp"
#include "bvtime_sync/sync/handles.hpp"
#include "common/labelled_mutex.hpp"

namespace bv_gateway_runtime {

// What the front end hands to BvtimeClock::start.
struct BvtimeClockConfig {
    // Operator-pinned time-sync URLs.
    std::optional<std::string> wt_url;
    std::optional<std::string> ws_url;
    // The frequency seed file; none: neither read nor written.
    std::optional<std::filesystem::path> freq_seed_path;
    // The client-configuration service; none: no refresh task.
    std::optional<std::string> config_plane_url;
    std::optional<std::filesystem::path> config_cache_path;
    // Accept any WebTransport server certificate.
    bool skip_cert_verify = false;
};

namespace clock::bvtime {

// The clock's quality as the engine's rounds leave it. Behind the "quality
// lock", which is held for one copy or one update and never with another lock.
struct Quality {
    // Monotonic instant (ns) at which the sample count last rose, or at which
    // the engine locked anew (a lock is a sync).
    std::optional<std::int64_t> last_new_sample;
    // Half the best round trip while locked; +infinity otherwise.
    double offset_uncertainty_ms = std::numeric_limits<double>::infinity();
    std::uint32_t samples = 0;
    bool locked = false;
    bool freq_from_seed = false;
};

using SharedQuality = std::shared_ptr<common::LabelledMutex<Quality>>;

// Marks the end of the engine task.
struct EngineEnd;

}  // namespace clock::bvtime

// The reference clock disciplined against the time-sync service. Its engine
// runs in a task of its own, with a second task refreshing the client
// configuration when a service URL is set; the clock itself only reads what
// they publish. Stopping or dropping it ends both tasks; it keeps answering
// from what was last published. The engine closes its connection as its task
// ends, which stopped() waits for.
class BvtimeClock final : public RefClock {
public:
    // Where the clock runs: how its tasks are spawned, the engine's clocks,
    // timer and connectors, and the time-sync service's host names.
    struct World {
        std::function<void(boost::asio::awaitable<void>)> spawn;
        std::shared_ptr<bvtime_sync::EngineEnvironment> environment;
        bvtime_sync::ServiceHosts hosts;
    };

    // Starts on the current executor with the operating system's clocks and
    // network and the production service; outside the executor this is a
    // broken invariant. Never fails otherwise: problems are logged or skipped.
    [[nodiscard]] static std::shared_ptr<BvtimeClock> start(BvtimeClockConfig config);
    [[nodiscard]] static std::shared_ptr<BvtimeClock> start(BvtimeClockConfig config, World world);

    ~BvtimeClock() override;
    BvtimeClock(const BvtimeClock&) = delete;
    BvtimeClock& operator=(const BvtimeClock&) = delete;

    // None until the published clock was first disciplined or the engine
    // first reported a lock; a value ever after. Lock-free.
    [[nodiscard]] std::optional<double> now_ref_ms() const noexcept override;
    [[nodiscard]] bv_gateway_core::SourceClock source_clock() const override;
    [[nodiscard]] bool freq_from_seed() const override;
    void stop() override;
    // Waits for the engine task only; the refresh task holds no connection.
    boost::asio::awaitable<void> stopped(std::chrono::milliseconds limit) override;

private:
    BvtimeClock(bvtime_sync::SyncedClock published, clock::bvtime::SharedQuality quality,
                bvtime_sync::CancelHandle cancel, std::shared_ptr<std::atomic<bool>> ever_disciplined,
                std::shared_ptr<clock::bvtime::EngineEnd> engine_end);

    bvtime_sync::SyncedClock published_;
    clock::bvtime::SharedQuality quality_;
    bvtime_sync::CancelHandle cancel_;
    std::shared_ptr<std::atomic<bool>> ever_disciplined_;
    std::shared_ptr<clock::bvtime::EngineEnd> engine_end_;
};

}  // namespace bv_gateway_runtime
