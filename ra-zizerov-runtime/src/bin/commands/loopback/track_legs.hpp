#pragma once

#include "brenovalt_mtc/input.hpp"
#include "bv_gateway_core/input/input_engine.hpp"
#include "bv_gateway_runtime/audio/ltc_capture.hpp"
#include "bv_gateway_runtime/consume/consume_config.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "commands/loopback/bench_log.hpp"

namespace bv_gateway::commands::loopback_bench {

// The bench's input engine is shared exactly as a consume session's is, so
// the MTC leg takes its messages in through the session's own intake.
using SharedInputEngine = bv_gateway_runtime::SharedInputEngine;

// The tail label of a MIDI message: its bytes in upper-case hex, e.g. "[F1 25]".
std::string midi_label(std::span<const std::uint8_t> bytes);

// The track-leg thread bodies: every observation is counted and logged in the
// bench log, fed to the engine, and the engine's events filed. Both return once
// the channel is closed and empty.
void mtc_track_leg(bv_gateway_runtime::midi::MidiInChannel::Receiver receiver,
                   const SharedInputEngine& engine, SharedBenchLog& log);
void ltc_track_leg(bv_gateway_runtime::audio::LtcObsChannel::Receiver receiver,
                   const SharedInputEngine& engine, SharedBenchLog& log);

}  // namespace bv_gateway::commands::loopback_bench
