#pragma once

#include "brenovalt_mtc/input.hpp"
#include "bv_gateway_core/input/input_engine.hpp"
#include "bv_gateway_runtime/audio/ltc_capture.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "commands/loopback/bench_log.hpp"
#include "common/labelled_mutex.hpp"

namespace bv_gateway::commands::loopback_bench {

using SharedInputEngine = common::LabelledMutex<bv_gateway_core::InputEngine>;

// One MIDI message into the engine, under its lock: a quarter frame goes
// through the assembler, a valid full frame restarts the assembly and sends a
// running engine back to counting candidates, anything else is ignored.
std::optional<bv_gateway_core::InputEvent> ingest_midi(SharedInputEngine& engine,
                                                       brenovalt_mtc::InputAssembler& assembler,
                                                       const bv_gateway_runtime::midi::MidiIn& message);

// The tail label of a MIDI message: its bytes in upper-case hex, e.g. "[F1 25]".
std::string midi_label(std::span<const std::uint8_t> bytes);

// The track-leg thread bodies: every observation is counted and logged in the
// bench log, fed to the engine, and the engine's events filed. Both return once
// the channel is closed and empty.
void mtc_track_leg(bv_gateway_runtime::midi::MidiInChannel::Receiver receiver, SharedInputEngine& engine,
                   SharedBenchLog& log);
void ltc_track_leg(bv_gateway_runtime::audio::LtcObsChannel::Receiver receiver, SharedInputEngine& engine,
                   SharedBenchLog& log);

}  // namespace bv_gateway::commands::loopback_bench
