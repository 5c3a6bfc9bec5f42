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

// The device lists the page is given. A scan (the four listers, on a thread
// of its own, never on the executor's blocking pool, which also joins
// finished sessions' emitter threads) runs at most once per `min_interval`
// and never two at once, however many ask; every answer carries the lists
// the last scan took, also while a newer one runs. Only before the first
// scan has given lists does an answer wait for one, at most `timeout`: a
// scan that did not answer in time, or failed, gives four empty lists and
// the WARN line, which is written once and then, at most every 10 s, with
// the number of such answers since.
class DeviceEnumerator {
public:
    struct Limits {
        std::chrono::milliseconds timeout{5000};
        std::chrono::milliseconds min_interval{1000};
    };

    DeviceEnumerator(DeviceListers listers, Limits limits);

    boost::asio::awaitable<DeviceLists> enumerate();

    // Scans started so far.
    [[nodiscard]] std::size_t scans_started() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    Limits limits_;
};

}  // namespace bv_gateway_runtime::web
