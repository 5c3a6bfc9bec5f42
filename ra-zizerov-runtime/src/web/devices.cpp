#include "bv_gateway_runtime/web/devices.hpp"

#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bv_gateway_runtime/audio/devices.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "common/log.hpp"

namespace bv_gateway_runtime::web {
namespace {

constexpr std::string_view kTarget = "bv_gateway_runtime::web";

using Outcome = std::optional<DeviceLists>;  // none: the enumeration failed
using OutcomeChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

std::vector<std::string> or_empty(common::Result<std::vector<std::string>> listed) {
    if (!listed) return {};
    return std::move(*listed);
}

Outcome enumerate_now(const DeviceListers& listers) {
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

DeviceLists gave_up() {
    common::log::warn(kTarget, "device enumeration wedged or panicked — serving empty lists");
    return {};
}

}  // namespace

DeviceListers DeviceListers::platform() {
    return DeviceListers{
        [] { return midi::list_outputs(); },
        [] { return midi::list_inputs(); },
        [] { return audio::list_audio_outputs(); },
        [] { return audio::list_audio_inputs(); },
    };
}

DeviceEnumerator::DeviceEnumerator(DeviceListers listers, Limits limits)
    : state_(std::make_shared<State>()), limits_(limits) {
    state_->listers = std::move(listers);
}

boost::asio::awaitable<DeviceLists> DeviceEnumerator::enumerate() {
    auto executor = co_await boost::asio::this_coro::executor;

    std::size_t running = state_->in_flight.load();
    do {
        if (running >= limits_.max_in_flight) co_return gave_up();
    } while (!state_->in_flight.compare_exchange_weak(running, running + 1));

    // The channel outlives this request when the enumeration is late: the
    // thread holds its own share and its send then finds nobody waiting.
    auto channel = std::make_shared<OutcomeChannel>(executor, 1);
    try {
        std::thread([state = state_, channel] {
            Outcome outcome = enumerate_now(state->listers);
            state->in_flight.fetch_sub(1);
            channel->try_send(boost::system::error_code{}, std::move(outcome));
        }).detach();
    } catch (const std::system_error&) {
        state_->in_flight.fetch_sub(1);
        co_return gave_up();
    }

    // The time limit arrives as a send of its own rather than by cancelling
    // the receive: a receive cancelled while the thread's send completes it
    // from another thread runs on a freed operation. Whichever send comes
    // first is taken; the other finds nobody waiting.
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, limits_.timeout);
    timer->async_wait([channel](const boost::system::error_code& error) {
        if (!error) channel->try_send(boost::system::error_code{}, Outcome{});
    });
    auto [error, outcome] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    timer->cancel();
    if (!error && outcome) co_return std::move(*outcome);
    co_return gave_up();
}

}  // namespace bv_gateway_runtime::web
