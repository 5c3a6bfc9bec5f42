/*
 * Moves observations from a channel into the bench log and the input engine, one loop for MIDI
 * messages and one for LTC frames. Each observation is logged before the engine sees it, and any
 * event the engine returns is recorded after that.
 */
#include "commands/loopback/track_legs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bv_gateway_runtime/consume/observation.hpp"

namespace bv_gateway::commands::loopback_bench {

std::string midi_label(std::span<const std::uint8_t> bytes) {
    return fmt::format("[{:02X}]", fmt::join(bytes, " "));
}

void mtc_track_leg(bv_gateway_runtime::midi::MidiInChannel::Receiver receiver,
                   const SharedInputEngine& engine, SharedBenchLog& log) {
    // Lives as long as the loop, since an MTC position is spread over several quarter-frame
    // messages.
    brenovalt_mtc::InputAssembler assembler;
    while (auto message = receiver.receive()) {
        {
            auto locked = log.lock();
            // MIDI arrivals count bytes, while the LTC loop counts one per frame.
            locked->arrivals += message->bytes.size();
            locked->push_tail(message->ref_ms, midi_label(message->bytes));
        }
        if (const auto event = bv_gateway_runtime::consume::ingest(engine, assembler, *message))
            record(log, *event);
    }
}

void ltc_track_leg(bv_gateway_runtime::audio::LtcObsChannel::Receiver receiver,
                   const SharedInputEngine& engine, SharedBenchLog& log) {
    while (auto frame = receiver.receive()) {
        {
            auto locked = log.lock();
            locked->arrivals += 1;
            locked->push_tail(frame->ref_ms, frame->tc.to_string());
        }
        // Taken after the log lock is released, and held while the event is recorded.
        auto locked = engine->lock();
        if (const auto event = locked->on_observation(frame->ref_ms, frame->tc)) record(log, *event);
    }
}

}  // namespace bv_gateway::commands::loopback_bench
