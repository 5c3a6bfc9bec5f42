#include "bv_gateway_runtime/web/devices.hpp"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bv_gateway_runtime/audio/devices.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "common/log.hpp"

namespace bv_gateway_runtime::web {

namespace {

constexpr std::string_view kTarget = "bv_gateway_runtime::web";
constexpr std::string_view kGaveUp = "device enumeration wedged or panicked — serving empty lists";
constexpr auto kWarningSpacing = std::chrono::seconds(10);
// How often an answer waiting for the first lists looks for them.
constexpr auto kFirstListsPoll = std::chrono::milliseconds(20);

using Clock = std::chrono::steady_clock;

std::vector<std::string> or_empty(common::Result<std::vector<std::string>> listed) {
    if (!listed) return {};
    return std::move(*listed);
}

std::optional<DeviceLists> scan_now(const DeviceListers& listers) {
    try {
        DeviceLists lists;
        lists.midi_outputs = or_empty(listers.midi_outputs());
        lists.midi_inputs = or_empty(listers.midi_inputs());
        lists.audio_outputs = listers.audio_outputs();
        lists.audio_inputs = listers.audio_inputs();
        return lists;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// Shared with the scan threads, which may outlive the enumerator.
struct DeviceEnumerator::State {
    DeviceListers listers;

    std::mutex mutex;  // "device lists"; a leaf, held to copy or replace what follows
    std::optional<DeviceLists> last;
    bool scanning = false;
    bool last_scan_failed = false;
    std::optional<Clock::time_point> last_scan_start;
    std::size_t scans_started = 0;
    // The WARN line: when it was last written, and the answers it stood for since.
    std::optional<Clock::time_point> warned_at;
    std::size_t unreported = 0;

    // Starts a scan unless one runs or the last began under `min_interval`
    // ago. Called with the lock held.
    void maybe_scan(const std::shared_ptr<State>& self, Clock::duration min_interval) {
        const auto now = Clock::now();
        if (scanning || (last_scan_start && now - *last_scan_start < min_interval)) return;
        scanning = true;
        last_scan_start = now;
        ++scans_started;
        try {
            std::thread([self] { self->scan(); }).detach();
        } catch (const std::system_error&) {
            scanning = false;
            last_scan_failed = true;
        }
    }

    void scan() {
        auto lists = scan_now(listers);
        const std::lock_guard lock(mutex);
        scanning = false;
        last_scan_failed = !lists;
        if (lists) last = std::move(*lists);
    }

    // Empty lists, and the WARN line once, then at most every 10 s with a count.
    DeviceLists gave_up() {
        std::size_t reported = 0;
        {
            const std::lock_guard lock(mutex);
            const auto now = Clock::now();
            ++unreported;
            if (warned_at && now - *warned_at < kWarningSpacing) return {};
            reported = std::exchange(unreported, 0);
            const bool first = !warned_at;
            warned_at = now;
            if (first) reported = 0;
        }
        if (reported == 0) {
            common::log::warn(kTarget, "{}", kGaveUp);
        } else {
            common::log::warn(kTarget, "{} ({} times since the last report)", kGaveUp, reported);
        }
        return {};
    }
};

DeviceListers DeviceListers::platform() {
    return DeviceListers{
        [] { return midi::watched_outputs(midi::process_system()); },
        [] { return midi::watched_inputs(midi::process_system()); },
        [] { return audio::list_audio_outputs(); },
        [] { return audio::list_audio_inputs(); },
    };
}

DeviceEnumerator::DeviceEnumerator(DeviceListers listers, Limits limits)
    : state_(std::make_shared<State>()), limits_(limits) {
    state_->listers = std::move(listers);
}

std::size_t DeviceEnumerator::scans_started() const {
    const std::lock_guard lock(state_->mutex);
    return state_->scans_started;
}

boost::asio::awaitable<DeviceLists> DeviceEnumerator::enumerate() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->maybe_scan(state_, limits_.min_interval);
        if (state_->last) co_return *state_->last;
    }
    // No lists taken yet: wait for the first scan. Polled on a timer of the
    // executor, so that nothing of another thread completes an operation of
    // this one (the scan may outlive the executor).
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    const auto deadline = Clock::now() + limits_.timeout;
    while (Clock::now() < deadline) {
        timer.expires_after(kFirstListsPoll);
        co_await timer.async_wait(boost::asio::use_awaitable);
        const std::lock_guard lock(state_->mutex);
        if (state_->last) co_return *state_->last;
        if (state_->last_scan_failed && !state_->scanning) break;
    }
    co_return state_->gave_up();
}

}  // namespace bv_gateway_runtime::web
