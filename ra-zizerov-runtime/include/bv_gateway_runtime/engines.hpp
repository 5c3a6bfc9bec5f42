#pragma once

#include <memory>

#include "bv_gateway_core/engine/output_engine.hpp"
#include "bv_gateway_core/input/input_engine.hpp"
#include "common/labelled_mutex.hpp"

namespace bv_gateway_runtime {

// The output engine behind its "engine lock": the emitter, the LTC render
// callbacks, the generate-mode session and the local page share one.
using LockedOutputEngine = common::LabelledMutex<bv_gateway_core::OutputEngine>;
// A share of it.
using SharedEngine = std::shared_ptr<LockedOutputEngine>;
// The consume session's input engine behind its "engine lock", shared with
// the MIDI and LTC intake and the local page.
using SharedInputEngine = std::shared_ptr<common::LabelledMutex<bv_gateway_core::InputEngine>>;

}  // namespace bv_gateway_runtime
