/*
 * Starts and serves a reference clock kept by a bvtime_sync engine that runs as a detached task.
 * Starting settles the configuration from the given URLs and any cached envelope, offers the
 * engine a stored frequency seed, takes its shared handles, then spawns the engine task and, with
 * a configuration URL, a refresh task. The round handler writes the quality record and the
 * ever-disciplined latch on the engine task, while callers read them through the clock object.
 * Cancelling is only a request; the engine task's end is reported separately through EngineEnd.
 */
#include "bv_gateway_runtime/clock/bvtime_clock.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "bv_gateway_runtime/config_plane/config_plane.hpp"
#include "bvtime_sync/sync/engine.hpp"
#include "clock/bvtime/config_refresh.hpp"
#include "clock/bvtime/freq_seed.hpp"
#include "clock/bvtime/log_target.hpp"
#include "clock/bvtime/round_handler.hpp"
#include "clock/bvtime/task.hpp"
#include "common/log.hpp"
#include "common/log_line.hpp"
#include "common/number_text.hpp"

namespace bv_gateway_runtime {

namespace asio = boost::asio;
using clock::bvtime::kLogTarget;

namespace {

// The engine task: runs the engine with the round handler until cancelled,
// then drops it and marks its end.
asio::awaitable<void> run_engine(std::unique_ptr<bvtime_sync::SyncEngine> engine,
                                 std::shared_ptr<clock::bvtime::RoundHandler> handler,
                                 std::shared_ptr<clock::bvtime::EngineEnd> end) {
    // The mark sits in a destructor so that it is also made when run throws or the frame is
    // destroyed while suspended; otherwise a caller of stopped would wait out its full limit.
    struct MarkOnExit {
        std::shared_ptr<clock::bvtime::EngineEnd> end;
        ~MarkOnExit() { end->mark(); }
    } mark{std::move(end)};
    bvtime_sync::UpdateHandler on_update = [handler](bvtime_sync::ClockUpdate update) {
        handler->on_clock_update(update);
    };
    co_await engine->run(std::move(on_update));
    // Locals die before parameters, so without this reset the end would be marked while the engine
    // still existed.
    engine.reset();
}

void log_seeded(const std::filesystem::path& path, const clock::bvtime::AcceptedSeed& seed) {
    using common::number_text::debug;
    const std::array fields{
        common::log::plain_field("freq_ppm", debug(seed.stored.freq_ppm)),
        common::log::plain_field("quality_ppm", debug(seed.aged_quality_ppm)),
    };
    common::log::write(spdlog::level::info, kLogTarget,
                       fmt::format("frequency seeded from {}", path.string()), fields);
}

}  // namespace

std::shared_ptr<BvtimeClock> BvtimeClock::start(BvtimeClockConfig config) {
    return start(std::move(config),
                 World{clock::bvtime::current_executor_spawner(), bvtime_sync::system_environment(),
                       bvtime_sync::endpoints::production_hosts()});
}

std::shared_ptr<BvtimeClock> BvtimeClock::start(BvtimeClockConfig config, World world) {
    bvtime_sync::SyncConfig sync;
    sync.wt_url = config.wt_url;
    sync.ws_url = config.ws_url;
    sync.skip_cert_verify = config.skip_cert_verify;
    sync.hosts = world.hosts;

    ConfigPlane plane{config.config_plane_url, config.config_cache_path};
    std::string_view source = "compiled";
    // The envelope is applied before the engine is built, so the engine is constructed with the
    // cached endpoints. Without a cache that applies, the source stays "compiled".
    if (const auto cached = plane.read_cache()) {
        if (clock::bvtime::apply_envelope(sync, *cached).applied) source = "cache";
    }
    clock::bvtime::log_endpoints(source, sync);

    auto engine = std::make_unique<bvtime_sync::SyncEngine>(sync, world.environment);
    const auto time = world.environment->time_source();
    if (config.freq_seed_path) {
        if (const auto seed = clock::bvtime::load_freq_seed(*config.freq_seed_path,
                                                            clock::bvtime::unix_ms(time->realtime_ns()))) {
            engine->set_frequency_seed(seed->engine_seed());
            log_seeded(*config.freq_seed_path, *seed);
        }
    }

    auto quality = std::make_shared<common::LabelledMutex<clock::bvtime::Quality>>("quality lock");
    auto ever_disciplined = std::make_shared<std::atomic<bool>>(false);
    // The handles must be taken here, since the engine is moved into its task below and is out of
    // reach afterwards.
    bvtime_sync::SyncedClock published = engine->clock();
    bvtime_sync::CancelHandle cancel = engine->cancel_handle();
    bvtime_sync::PendingConfig pending = engine->pending();

    auto handler =
        std::make_shared<clock::bvtime::RoundHandler>(quality, ever_disciplined, config.freq_seed_path, time);
    auto engine_end = std::make_shared<clock::bvtime::EngineEnd>();
    world.spawn(clock::bvtime::on_own_strand(run_engine(std::move(engine), std::move(handler), engine_end)));
    // plane and sync are used here for the last time and move into the refresh task; cancel is
    // copied because the clock object needs it too.
    if (config.config_plane_url) {
        clock::bvtime::ConfigRefresh refresh{std::move(plane), std::move(sync), cancel, pending};
        world.spawn(clock::bvtime::on_own_strand(
            clock::bvtime::run_config_refresh(std::move(refresh), world.environment)));
    }
    return std::shared_ptr<BvtimeClock>(new BvtimeClock(std::move(published), std::move(quality),
                                                        std::move(cancel), std::move(ever_disciplined),
                                                        std::move(engine_end)));
}

BvtimeClock::BvtimeClock(bvtime_sync::SyncedClock published, clock::bvtime::SharedQuality quality,
                         bvtime_sync::CancelHandle cancel,
                         std::shared_ptr<std::atomic<bool>> ever_disciplined,
                         std::shared_ptr<clock::bvtime::EngineEnd> engine_end)
    : published_(std::move(published)),
      quality_(std::move(quality)),
      cancel_(std::move(cancel)),
      ever_disciplined_(std::move(ever_disciplined)),
      engine_end_(std::move(engine_end)) {}

// Requests the stop without waiting: the engine task owns the engine and may finish after this
// object is gone.
BvtimeClock::~BvtimeClock() {
    cancel_.cancel();
}

std::optional<double> BvtimeClock::now_ref_ms() const noexcept {
    // Once the latch is set, the published clock is no longer asked whether it is disciplined, so
    // a later loss of discipline does not turn readings back into nullopt.
    if (!ever_disciplined_->load(std::memory_order_relaxed)) {
        if (!published_.is_disciplined()) return std::nullopt;
        ever_disciplined_->store(true, std::memory_order_relaxed);
    }
    return static_cast<double>(published_.synced_now_predicted_ns()) / 1e6;
}

bv_gateway_core::SourceClock BvtimeClock::source_clock() const {
    clock::bvtime::Quality quality;
    {
        // Copying under the lock keeps the fields of one round together and lets the calculation
        // run after the lock is released.
        auto guard = quality_->lock();
        quality = *guard;
    }
    return clock::bvtime::source_clock_of(quality, published_.drift_quality_ppm(),
                                          published_.time_source().monotonic_ns());
}

bool BvtimeClock::freq_from_seed() const {
    return quality_->lock()->freq_from_seed;
}

void BvtimeClock::stop() {
    cancel_.cancel();
}

asio::awaitable<void> BvtimeClock::stopped(std::chrono::milliseconds limit) {
    // The acquire load pairs with the release store in EngineEnd::mark. The wait's outcome is
    // dropped, so a caller cannot tell from the return whether the engine ended or the limit
    // passed.
    if (engine_end_->ended.load(std::memory_order_acquire)) co_return;
    // An end between the look and the wait leaves the permit the wait takes.
    (void)co_await engine_end_->fired.wait_for(limit);
}

}  // namespace bv_gateway_runtime
