#include "bv_gateway_runtime/midi/port_layer.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#if defined(__linux__)
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#endif

#include <spdlog/spdlog.h>

#include "common/log.hpp"
#include "jack_cancellation.hpp"
#include "platform_layers.hpp"

namespace bv_gateway_runtime::midi::port_layer {
namespace {

#if defined(__linux__)
// JACK's own threads call these hooks, also while the process exits; from
// the exit handlers on they drop the text, as the logger is then going away.
std::atomic<bool> exiting{false};

void jack_message(const char* text) {
    jack_cancellation::held_off([text] {
        if (exiting.load(std::memory_order_acquire)) return;
        common::log::debug(kNativeTarget, "JACK: {}", text);
    });
}

void alsa_message(const char* file, int line, const char* function, int err, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (exiting.load(std::memory_order_acquire)) return;
    common::log::debug(kNativeTarget, "ALSA: {} ({}:{} {}, error {})", text, file ? file : "?", line,
                       function ? function : "?", err);
}
#endif

}  // namespace

void capture_native_messages() {
    static std::once_flag once;
    std::call_once(once, [] {
#if defined(__linux__)
        // The logger this process has now is kept for good, and the hooks
        // stop before the exit handlers that run after this one.
        static auto* const kept_logger = new std::shared_ptr<spdlog::logger>(spdlog::default_logger());
        (void)kept_logger;
        std::atexit([] { exiting.store(true, std::memory_order_release); });
        jack_set_error_function(jack_message);
        jack_set_info_function(jack_message);
        snd_lib_error_set_handler(alsa_message);
#endif
    });
}

#if defined(__linux__)
bool alsa_sequencer_present() {
    capture_native_messages();
    snd_seq_t* sequencer = nullptr;
    if (snd_seq_open(&sequencer, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return false;
    snd_seq_close(sequencer);
    return true;
}
#endif

namespace {
struct SystemLayer {
    PortLayer* layer;
    bool jack;
};

const SystemLayer& system_layer() {
    // Never destroyed: the setup watcher's thread uses it until the process ends.
    static const SystemLayer chosen = [] {
        capture_native_messages();
#if defined(__linux__)
        if (!alsa_sequencer_present()) return SystemLayer{make_jack_layer().release(), true};
#endif
        return SystemLayer{make_rtmidi_layer().release(), false};
    }();
    return chosen;
}
}  // namespace

PortLayer& system() {
    return *system_layer().layer;
}

bool system_is_jack() {
    return system_layer().jack;
}

}  // namespace bv_gateway_runtime::midi::port_layer
