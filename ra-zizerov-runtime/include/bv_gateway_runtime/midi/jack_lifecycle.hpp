#pragma once

#include <chrono>
#include <functional>

// The one place where this process opens, activates, deactivates and closes
// its JACK clients (those of the MIDI port layer, the JACK audio host's own
// and its streams', and PortAudio's while PortAudio starts): one call at a time, in the order they were handed
// over, on a thread of its own. libjack keeps process-wide state for its
// clients that concurrent opens and closes corrupt.
//
// A JACK call may not return while the server does not answer (a server
// that is stopped, or one that died mid-request). A caller waits a bounded
// time; a call that has not returned by then is left behind and runs to its
// end, so it must own everything it touches (never a caller's stack or an
// object its caller frees). While a call left behind still runs, every
// bounded call gives up at once (it waits its turn behind that one). Once the
// process is ending, no bounded call is waited for longer than kShutdownWait.
namespace bv_gateway_runtime::midi::jack_lifecycle {

// How long a stop (deactivate, unregister, close) is waited for.
inline constexpr std::chrono::milliseconds kStopWait{500};
// How long opening a client, or a port on it, is waited for.
inline constexpr std::chrono::milliseconds kOpenWait{3000};
// Why a call gave up: the server has not answered it, or one handed over
// before it, in time (a server that is stopped, or one busy with other
// programs' clients: JACK waits up to its client timeout for a client that
// died mid-cycle before it answers any open, activation or close).
inline constexpr const char* kNotAnswering = "the JACK server is not answering";
// Once the process is ending, the longest wait for a call: counted from the
// shutdown's beginning, or from the call's handing over when that came later.
inline constexpr std::chrono::milliseconds kShutdownWait{250};

// Runs `call` after every call handed over before it and waits at most
// `limit`. True when it returned in time; false when it was left behind.
bool run(std::function<void()> call, std::chrono::milliseconds limit);

// Runs `call` after every call handed over before it and waits for it
// without a limit (for a caller that is itself waited for with a bound).
void run_to_end(std::function<void()> call);

// The process is ending (Ctrl-C): the waits in progress and every later one
// are cut to kShutdownWait; calls still run in their turn.
void begin_shutdown();

// When a wait begun at `from` for a JACK call made elsewhere (PortAudio's
// streams open on threads of their own) gives up as this thread's waits do:
// `limit` after it, or sooner once the process is ending.
[[nodiscard]] std::chrono::steady_clock::time_point deadline(std::chrono::steady_clock::time_point from,
                                                             std::chrono::milliseconds limit);

// Calls that were left behind and have not returned yet.
[[nodiscard]] int left_behind();

}  // namespace bv_gateway_runtime::midi::jack_lifecycle
