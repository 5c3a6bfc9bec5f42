#include "commands/loopback/track_legs.hpp"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brenovalt_mtc/sysex.hpp"

namespace bv_gateway::commands::loopback_bench {

namespace core = bv_gateway_core;

std::optional<core::InputEvent> ingest_midi(SharedInputEngine& engine,
                                            brenovalt_mtc::InputAssembler& assembler,
                                            const bv_gateway_runtime::midi::MidiIn& message) {
    auto locked = engine.lock();
    const auto& bytes = message.bytes;
    if (bytes.empty()) return std::nullopt;
    if (bytes.size() == 2 && bytes[0] == 0xF1) {
        if (const auto assembled = assembler.push(bytes[1], message.ref_ms))
            return locked->on_lock(*assembled);
        return std::nullopt;
    }
    if (bytes[0] == 0xF0 && brenovalt_mtc::sysex::decode_full_frame(bytes)) {
        assembler.reset();
        if (!locked->phase.is<core::InputLockPhase::Idle>())
            locked->phase = core::InputLockPhase::Candidate{0};
    }
    return std::nullopt;
}

std::string midi_label(std::span<const std::uint8_t> bytes) {
    return fmt::format("[{:02X}]", fmt::join(bytes, " "));
}

void mtc_track_leg(bv_gateway_runtime::midi::MidiInChannel::Receiver receiver, SharedInputEngine& engine,
                   SharedBenchLog& log) {
    brenovalt_mtc::InputAssembler assembler;
    while (auto message = receiver.receive()) {
        {
            auto locked = log.lock();
            locked->arrivals += message->bytes.size();
            locked->push_tail(message->ref_ms, midi_label(message->bytes));
        }
        if (const auto event = ingest_midi(engine, assembler, *message)) record(log, *event);
    }
}

void ltc_track_leg(bv_gateway_runtime::audio::LtcObsChannel::Receiver receiver, SharedInputEngine& engine,
                   SharedBenchLog& log) {
    for (;;) {
        auto frame = receiver.receive_for(std::chrono::milliseconds(100));
        if (!frame) {
            if (receiver.closed()) return;
            continue;
        }
        {
            auto locked = log.lock();
            locked->arrivals += 1;
            locked->push_tail(frame->ref_ms, frame->tc.to_string());
        }
        auto locked = engine.lock();
        if (const auto event = locked->on_observation(frame->ref_ms, frame->tc)) record(log, *event);
    }
}

}  // namespace bv_gateway::commands::loopback_bench
