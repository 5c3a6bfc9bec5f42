#pragma once

#include <functional>

#include "bv_gateway_runtime/support/executor.hpp"

namespace bv_gateway {

// Installs the interrupt handler now, then waits on the runtime's workers for
// the first interrupt: logs "shutdown requested", cuts the waits for the JACK
// lifecycle thread (`midi::jack_lifecycle::begin_shutdown`) and runs `action` once.
// Later interrupts are ignored for the rest of the process. When the handler
// cannot be installed nothing is spawned and Ctrl-C keeps its default effect.
void spawn_ctrlc_handler(bv_gateway_runtime::Executor& runtime, std::function<void()> action);

}  // namespace bv_gateway
