#include "jack_server_client.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "bv_gateway_runtime/audio/realtime_context.hpp"
#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "common/log.hpp"
#include "jack_call.hpp"

namespace bv_gateway_runtime::audio {
namespace {

namespace jack_clients = midi::port_layer::jack_clients;
namespace lifecycle = midi::jack_lifecycle;

// How often the thread looks whether the server went, and how often it
// reaches for one while none answers: often once one has answered (it is
// the machine's audio system), seldom before (a machine on ALSA may never
// start one, and every try costs libjack a thread).
constexpr auto kWatchPeriod = std::chrono::milliseconds(100);
constexpr auto kReachPeriod = std::chrono::milliseconds(500);
constexpr auto kFirstReachPeriod = std::chrono::seconds(2);

}  // namespace

JackServerClient& JackServerClient::instance() {
    static auto* client = new JackServerClient();
    return *client;
}

bool JackServerClient::answered_once() {
    std::call_once(started_, [this] { start(); });
    return answered_once_.load(std::memory_order_acquire);
}

void JackServerClient::start() {
    reach();
    try {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "jack-audio");
            keep();
        }).detach();
    } catch (const std::system_error& error) {
        common::log::warn(kLogTarget, "audio: the JACK watch did not start ({}) — audio devices on JACK are "
                                      "listed only as they were at the start",
                          error.what());
    }
}

void JackServerClient::keep() {
    for (;;) {
        give_up_if_gone();
        bool held = false;
        {
            const std::lock_guard lock(mutex_);
            held = held_ != nullptr;
        }
        if (!held) reach();
        if (held) {
            std::this_thread::sleep_for(kWatchPeriod);
        } else {
            std::this_thread::sleep_for(answered_once_.load(std::memory_order_acquire) ? kReachPeriod
                                                                                       : kFirstReachPeriod);
        }
    }
}

void JackServerClient::reach() {
    // One reaches at a time; the others go on without waiting.
    const std::unique_lock reaching(reach_mutex_, std::try_to_lock);
    if (!reaching) return;
    {
        const std::lock_guard lock(mutex_);
        if (held_) return;
    }
    // An open would only wait its turn behind a call the server does not
    // answer, and run when nobody waits for it any more.
    if (lifecycle::left_behind() > 0) return;
    using Opened = std::optional<jack_clients::OpenClient>;
    auto opened = jack_call::run<Opened>(
        [] { return jack_clients::take_or_open(jack_devices::kServerClientName).client; },
        lifecycle::kOpenWait,
        [](Opened& unclaimed) {
            if (unclaimed) jack_clients::release(std::move(*unclaimed), false);
        });
    if (!opened || !*opened) return;
    auto held = std::make_shared<Held>();
    held->link = (*opened)->link;
    held->open = std::move(**opened);
    bool was_lost = false;
    {
        const std::lock_guard lock(mutex_);
        held_ = std::move(held);
        was_lost = std::exchange(lost_, false);
    }
    answered_once_.store(true, std::memory_order_release);
    if (was_lost) common::log::info(kLogTarget, "audio: the JACK server answers again — its audio devices are back");
}

void JackServerClient::give_up_if_gone() {
    std::shared_ptr<Held> gone;
    {
        const std::lock_guard lock(mutex_);
        if (!held_ || !held_->link->gone()) return;
        gone = std::move(held_);
        lost_ = true;
    }
    common::log::warn(kLogTarget, "audio: the JACK server has gone — no audio devices until one answers again");
    lifecycle::run(
        [gone] {
            if (std::exchange(gone->released, true)) return;
            jack_clients::release(std::move(gone->open), false);
        },
        lifecycle::kStopWait);
}

common::Result<JackServerClient::Snapshot> JackServerClient::read() {
    if (!answered_once()) return common::Error(kNoServer);
    // A server that went, or one that came, is not left for the thread's next look.
    give_up_if_gone();
    std::shared_ptr<Held> held;
    for (int look = 0; look < 2 && !held; ++look) {
        if (look > 0) reach();
        const std::lock_guard lock(mutex_);
        held = held_;
    }
    if (!held || held->link->gone()) return common::Error(kNoServer);
    // A read would only wait its turn behind a call the server does not answer.
    if (lifecycle::left_behind() > 0) return common::Error(kNotAnswering);
    auto snapshot = jack_call::run<std::optional<Snapshot>>(
        [held]() -> std::optional<Snapshot> {
            // A client given up meanwhile, or of a server that went, is not asked.
            if (held->released || held->link->gone()) return std::nullopt;
            jack_client_t* client = held->open.handle;
            return Snapshot{jack_devices::read(client), jack_get_sample_rate(client)};
        },
        lifecycle::kOpenWait);
    if (!snapshot) return common::Error(kNotAnswering);
    if (!*snapshot) return common::Error(kNoServer);
    return std::move(**snapshot);
}

}  // namespace bv_gateway_runtime::audio
