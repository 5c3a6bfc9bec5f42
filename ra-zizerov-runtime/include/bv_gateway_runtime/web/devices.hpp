#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace bv_gateway_runtime::web {

// The four lists of GET /api/devices, names in platform order.
struct DeviceLists {
    std::vector<std::string> midi_outputs;
    std::vector<std::string> midi_inputs;
    std::vector<std::string> audio_outputs;
    std::vector<std::string> audio_inputs;

    friend bool operator==(const DeviceLists&, const DeviceLists&) = default;
};

// Where the lists come from; each may block inside the platform's layer.
struct DeviceListers {
    std::function<common::Result<std::vector<std::string>>()> midi_outputs;
    std::function<common::Result<std::vector<std::string>>()> midi_inputs;
    std::function<std::vector<std::string>()> audio_outputs;
    std::function<std::vector<std::string>()> audio_inputs;

    // The MIDI and audio layers of this process.
    static DeviceListers platform();
};

// Runs device enumerations on threads of their own, never on the executor's
// blocking pool (which also joins finished sessions' emitter threads), with
// at most `max_in_flight` running at once. An enumeration that has not
// answered within `timeout`, that failed, or that could not start because
// the cap is reached gives four empty lists and a WARN line; a late one runs
// to its end and its result is dropped.
class DeviceEnumerator {
public:
    struct Limits {
        std::size_t max_in_flight = 2;
        std::chrono::milliseconds timeout{5000};
    };

    DeviceEnumerator(DeviceListers listers, Limits limits);

    boost::asio::awaitable<DeviceLists> enumerate();

    // Enumerations started and not yet finished.
    [[nodiscard]] std::size_t in_flight() const { return state_->in_flight.load(); }

private:
    struct State {
        DeviceListers listers;
        std::atomic<std::size_t> in_flight{0};
    };

    std::shared_ptr<State> state_;
    Limits limits_;
};

}  // namespace bv_gateway_runtime::web
